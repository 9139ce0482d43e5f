#include "platform/calendar.h"

namespace orvane {

#ifdef _WIN32

void local_time_parts(const std::time_t* t, std::tm* out) {
    if (localtime_s(out, t) != 0) *out = std::tm{};
}

std::time_t utc_time_from_parts(std::tm* parts) { return _mkgmtime(parts); }

#else

void local_time_parts(const std::time_t* t, std::tm* out) { localtime_r(t, out); }

std::time_t utc_time_from_parts(std::tm* parts) { return timegm(parts); }

#endif

}  // namespace orvane
