#pragma once

#include <filesystem>

namespace orvane {

class JsonStore;
class MainWindow;
class Prompt;

// Adds records and a task sheet to the window's installation and renders
// the records page and the task pool; false when a picture failed.
bool render_records_screens(MainWindow& window, JsonStore& store, Prompt& prompt, const std::filesystem::path& app_dir,
                            const std::filesystem::path& out);

}  // namespace orvane
