#pragma once

#include <QString>

#include <string>

namespace orvane {

// Core text is UTF-8 std::string; every widget shows it through this.
inline QString qs(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

}  // namespace orvane
