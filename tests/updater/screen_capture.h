#pragma once

// Reads what an X display shows, for looking at the updater's window in
// tests: pixels to check, and a PNG file for a person to look at.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace updater_testing {

struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row by row, three bytes a pixel
    std::uint32_t pixel(int x, int y) const {
        size_t i = (static_cast<size_t>(y) * width + x) * 3;
        return (rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2];
    }
    // How many pixels of the rectangle have exactly this colour.
    int count(std::uint32_t colour, int x, int y, int w, int h) const;
};

// The whole screen of `display` (":99"); throws when it cannot be opened.
Screenshot capture_screen(const std::string& display);
void save_png(const Screenshot& shot, const std::filesystem::path& path);

}  // namespace updater_testing
