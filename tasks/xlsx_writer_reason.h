#pragma once

#include <string>

namespace orvane {

// A workbook writer's error (an lxw_error value) in Chinese: the library's
// own texts are English.
std::string xlsx_writer_reason(int error);

}  // namespace orvane
