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

    // The process's monotonic clock with real sleeps.
    static WaitClock& real();
};

}  // namespace orvane
