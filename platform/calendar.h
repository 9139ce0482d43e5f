#pragma once

#include <ctime>

namespace orvane {

// Calendar conversions the C library names differently on each system.

// The broken-down local time of `t` (as localtime_r gives it; safe in any
// thread).
void local_time_parts(const std::time_t* t, std::tm* out);
// Seconds since the epoch of a broken-down UTC time (as timegm computes it).
std::time_t utc_time_from_parts(std::tm* parts);

}  // namespace orvane
