#pragma once

// How long the window could not react while an operation ran. A 10 ms
// heartbeat runs inside the event loop; each beat that was due is answered
// when the loop gets to it, and its delay is the stall at that moment. The
// percentiles are over all beats due during the operation, so a 5 s freeze
// counts as 500 late beats, not as one.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

namespace orvane::bench {

struct StallFigures {
    double total_ms = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

// `start` runs from the event loop; the measurement goes on until `done`
// (none: until `start` returns), so an outcome that comes back later through
// the loop is counted too.
inline StallFigures measure_stall(const std::function<void()>& start, const std::function<bool()>& done = {}) {
    constexpr double BEAT_MS = 10.0;
    QElapsedTimer clock;
    std::vector<double> delays;
    double next_due = BEAT_MS;
    QTimer beat;
    beat.setTimerType(Qt::PreciseTimer);
    beat.setInterval(static_cast<int>(BEAT_MS));
    QObject::connect(&beat, &QTimer::timeout, [&] {
        const double now = clock.nsecsElapsed() / 1e6;
        // A timer may fire a hair before its due time by this clock.
        for (; next_due <= now + BEAT_MS / 2; next_due += BEAT_MS) delays.push_back(std::max(0.0, now - next_due));
    });
    QEventLoop loop;
    clock.start();
    beat.start();
    QTimer::singleShot(0, [&] {
        start();
        if (done)
            while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        loop.quit();
    });
    loop.exec();
    const double end = clock.nsecsElapsed() / 1e6;
    for (; next_due <= end; next_due += BEAT_MS) delays.push_back(end - next_due);
    beat.stop();
    StallFigures figures;
    figures.total_ms = end;
    if (delays.empty()) return figures;
    std::sort(delays.begin(), delays.end());
    auto at = [&](double q) { return delays[std::min(delays.size() - 1, static_cast<size_t>(q * delays.size()))]; };
    figures.p50 = at(0.50);
    figures.p99 = at(0.99);
    figures.max = delays.back();
    return figures;
}

}  // namespace orvane::bench
