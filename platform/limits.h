#pragma once

#include <cstdint>

namespace orvane {

struct OpenFileLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};

// The process's limit on open files (0 for unlimited where the system has
// no limit or does not say).
OpenFileLimit open_file_limit();

// Raises the soft limit on open files to the hard limit. Every proxy tunnel
// holds two descriptors, so the common default of 1,024 caps a bridge near
// 500 tunnels. Returns the limit in force afterwards; never raises.
OpenFileLimit raise_open_file_limit();

}  // namespace orvane
