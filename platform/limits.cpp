#include "platform/limits.h"

#ifdef _WIN32
#include <stdio.h>
#else
#include <sys/resource.h>
#endif

namespace orvane {

#ifdef _WIN32

// The C runtime's stream table is the only per-process limit; sockets and
// handles are bounded by memory alone.
OpenFileLimit open_file_limit() {
    auto current = static_cast<std::uint64_t>(_getmaxstdio());
    return {current, 8192};
}

OpenFileLimit raise_open_file_limit() {
    _setmaxstdio(8192);
    return open_file_limit();
}

#else

namespace {

std::uint64_t shown(rlim_t value) { return value == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

OpenFileLimit open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return {};
    return {shown(limit.rlim_cur), shown(limit.rlim_max)};
}

OpenFileLimit raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        rlimit wanted = limit;
        wanted.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &wanted) != 0) {
            // Some systems refuse an unlimited soft value; a large finite one still helps.
            wanted.rlim_cur = limit.rlim_max == RLIM_INFINITY ? 1048576 : limit.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &wanted);
        }
    }
    return open_file_limit();
}

#endif

}  // namespace orvane
