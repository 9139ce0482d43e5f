#pragma once

// The daily limit of a task's pair, as the window judges it before queuing
// the pair and as the worker holds to it while the pair runs: one rule, so
// that the two sides cannot disagree about the same count.

#include <algorithm>

namespace orvane {

// A task's daily limit as held to: never below one.
inline int held_daily_limit(int limit) { return std::max(1, limit); }

// Whether a pair that has published `published_today` of its task today may
// publish no more of it today. `timed`: a timed run, which is never refused
// for the limit before a row (its rows wait for times of their own); after
// each success every run is judged with `timed` false.
inline bool daily_limit_reached(int published_today, int limit, bool timed) {
    return !timed && published_today >= held_daily_limit(limit);
}

}  // namespace orvane
