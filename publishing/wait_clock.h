#pragma once

#include <chrono>
#include <cstdint>

namespace orvane {

// What may end a wait's pause before its time: the page's own signals.
// mark() is taken before each look; wait(mark, seconds) returns once
// something changed since that mark, or after the seconds at the latest.
class WakeSource {
public:
    virtual ~WakeSource() = default;
    virtual std::uint64_t mark() = 0;
    virtual void wait(std::uint64_t mark, double seconds) = 0;
};

// The time source of every wait in the page automation. The real clock
// sleeps; a test clock can advance on sleep, so that waits of minutes run in
// no time when no browser is involved.
class WaitClock {
public:
    using Seconds = std::chrono::duration<double>;
    virtual ~WaitClock() = default;
    // Seconds on a monotonic scale; only differences mean anything.
    virtual double now() = 0;
    virtual void sleep(double seconds) = 0;
    // How long a wait of `seconds` on this clock takes in real time (a test
    // clock may run faster than the wall).
    virtual double real_seconds(double seconds) { return seconds; }
    // The pause between two looks of a wait. The real clock lets the page
    // end it early (`wake` may be null); any other clock sleeps, so that a
    // test's clock keeps every wait where the test put it.
    virtual void pause(double seconds, WakeSource* wake, std::uint64_t mark) {
        (void)wake;
        (void)mark;
        sleep(seconds);
    }

    // The process's monotonic clock with real sleeps.
    static WaitClock& real();
};

}  // namespace orvane
