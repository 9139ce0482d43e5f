#pragma once

#include "net/cdp_client.h"
#include "publishing/wait_clock.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

namespace orvane {

// A page's own signals as what ends a wait's pause: a change of the page (it
// is watched from the first look on), a lost connection and a stop end it at
// once; otherwise it lasts its period. Two looks are at least FLOOR apart, so
// that a page that changes all the time is still read at a bounded rate.
class PageWake final : public WakeSource {
public:
    explicit PageWake(CdpPage& page, std::function<bool()> stop = {}) : page_(page), stop_(std::move(stop)) {}

    std::uint64_t mark() override {
        if (!watching_) {
            watching_ = true;
            page_.watch_changes(WATCH_TIMEOUT);
        }
        return page_.change_mark();
    }

    void wait(std::uint64_t mark, double seconds) override {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
            if (stop_ && stop_()) return;
            auto slice = std::chrono::duration_cast<Millis>(end - Clock::now());
            if (stop_) slice = std::min(slice, STOP_LOOK);
            if (page_.wait_change(mark, std::max(slice, Millis(1)))) {
                const auto floor = std::min(end, start + FLOOR);
                if (Clock::now() < floor) std::this_thread::sleep_until(floor);
                return;
            }
            if (!page_.connection().alive()) return;
        }
    }

private:
    static constexpr Millis WATCH_TIMEOUT{5000};
    static constexpr Millis STOP_LOOK{50};
    static constexpr std::chrono::milliseconds FLOOR{15};
    CdpPage& page_;
    std::function<bool()> stop_;
    bool watching_ = false;
};

}  // namespace orvane
