#pragma once

#include <string>

namespace orvane {

// The application style sheet, with the combo-box arrow's absolute path
// (forward slashes) filled in. Set once at start-up.
extern std::string STYLE;

std::string make_style(const std::string& arrow_image_path);

}  // namespace orvane
