#pragma once

#include <chrono>

namespace orvane {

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

    // The process's monotonic clock with real sleeps.
    static WaitClock& real();
};

}  // namespace orvane
