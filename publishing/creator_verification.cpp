/*
 * Opens the content page in the given tab, rereads its text until a judging callback accepts it or
 * the time for reading is spent, then sends the tab back to the upload page. Both public functions
 * share that loop and differ only in the callback, which parses the page text and writes what it
 * learns into the result it is handed. Those notes outlive a failed look, so a caller can get a
 * snapshot even when `confirmed` stays false. A lost connection or a noticed stop returns early;
 * the other endings go through the way back.
 */
#include "publishing/creator_verification.h"

#include "browser/page_locators.h"
#include "net/cdp_connection.h"
#include "publishing/page_wake.h"

#include <algorithm>

namespace orvane {

namespace {

constexpr double RETURN_RESERVE_MAX_S = 5.0;

// Cuts to whole milliseconds but gives at least 1, so an overspent (negative) budget still makes a
// positive timeout: 0.25 s becomes 250 ms, -2 s becomes 1 ms.
Millis ms_of(double seconds) { return Millis(std::max<long long>(1, static_cast<long long>(seconds * 1000))); }

}  // namespace

namespace {

// Reads the content page until `judge` confirms its text or the budget ends.
CreatorVerification look_at_content_page(CdpPage& page, const BrowserSettings& pages, double budget_seconds,
                                         WaitClock& clock, const std::function<bool()>& stop,
                                         const std::function<bool(const std::string&, CreatorVerification&)>& judge) {
    CreatorVerification result;
    // How often the text is read, and after how long without a confirmation
    // the page is loaded again (the listing of a fresh work can lag behind).
    const auto table = page_locators();
    // Both values are compared with differences of clock.now(), so they are seconds here although
    // the keys end in "_ms".
    const double read_interval = table->seconds("verify.read_interval_ms");
    const double reload_after = table->seconds("verify.reload_after_ms");
    const double start = clock.now();
    const double deadline = start + std::max(0.0, budget_seconds);
    // A budget of 12 s keeps 3 s for the return and reads for 9 s; one of 60 s keeps 5 s and reads
    // for 55 s. With a zero or negative budget the reading loop is never entered, yet both
    // navigations are still tried.
    const double reserve = std::min(RETURN_RESERVE_MAX_S, std::max(0.0, budget_seconds) / 4);
    const double read_until = deadline - reserve;
    auto left = [&](double until) { return until - clock.now(); };
    auto stopped = [&] { return stop && stop(); };
    // The next read comes as soon as the page changed; a stop ends the pause.
    PageWake wake(page, stop);

    try {
        double loaded_at = clock.now();
        try {
            page.navigate(pages.creator_manage_url(), LoadMode::none, ms_of(std::max(0.5, left(read_until))));
        } catch (const CdpDisconnected&) {
            // Must stand before the general handler, which would swallow it; the outer catch then
            // leaves without trying the way back.
            throw;
        } catch (const std::exception&) {
            // A refused navigation is read as a page without works; the reload below tries again.
        }
        while (left(read_until) > 0) {
            if (stopped()) return result;
            // Taken before the text is read and given to the pause below, so a page change that
            // arrives between the reading and the pause still counts as new.
            const std::uint64_t mark = wake.mark();
            // Bounds each of the two calls below, not their sum, so that one unresponsive call
            // cannot use up a long budget: with 55 s left each gets 5 s, with 3 s left each gets 3
            // s.
            double slice = std::min(5.0, std::max(0.2, left(read_until)));
            std::string url;
            std::string body;
            try {
                url = page.url(ms_of(slice));
                body = page.body_text(ms_of(slice));
            } catch (const CdpDisconnected&) {
                throw;
            } catch (const std::exception&) {
                // Clears an address that arrived before the text failed. With an empty address the
                // judge is not asked, and the round counts as one without a confirmation.
                url.clear();
                body.clear();
            }
            if (creator_login_required(url, body)) break;
            // Until the content page has replaced the upload page, its text says nothing.
            if (url.find(CREATOR_MANAGE_PATH) != std::string::npos && judge(body, result)) {
                result.confirmed = true;
                break;
            }
            // No further read would fit before `read_until`, so the remaining time goes to the way
            // back instead of a pause.
            if (left(read_until) <= read_interval) break;
            clock.pause(read_interval, &wake, mark);
            if (stopped()) return result;
            if (clock.now() - loaded_at >= reload_after && left(read_until) > 1) {
                // Set before the attempt and kept even if it fails, so a page that refuses to load
                // is retried at the reload interval and not in every round.
                loaded_at = clock.now();
                try {
                    page.navigate(pages.creator_manage_url(), LoadMode::none, ms_of(std::min(5.0, left(read_until))));
                } catch (const CdpDisconnected&) {
                    throw;
                } catch (const std::exception&) {
                }
            }
        }
    } catch (const CdpDisconnected&) {
        return result;
    } catch (const std::exception&) {
        // Anything else still sends the browser back to the upload page.
    }

    try {
        // At least one second even when the reading overran its share, because the next upload
        // step expects the tab on the upload page.
        double way_back = std::max(1.0, left(deadline));
        page.navigate(pages.creator_publish_url(), LoadMode::none, ms_of(way_back));
        page.wait_ready(LoadMode::eager, ms_of(std::max(0.5, left(deadline))));
    } catch (const std::exception&) {
        // The upload step waits for its own controls; a slow page is its business.
    }
    return result;
}

}  // namespace

CreatorVerification _verify_recent_creator_work(CdpPage& page, const BrowserSettings& pages,
                                                std::time_t attempt_started, const std::string& last_confirmed_marker,
                                                double budget_seconds, WaitClock& clock,
                                                const std::function<bool()>& stop) {
    return look_at_content_page(page, pages, budget_seconds, clock, stop,
                                [&](const std::string& body, CreatorVerification& result) {
                                    CreatorSnapshot snapshot = creator_snapshot_from_page(body);
                                    // A text without a marker leaves the earlier snapshot alone,
                                    // so a page caught half loaded after a reload does not erase
                                    // what a previous read found.
                                    if (!snapshot.marker.empty()) result.snapshot = snapshot;
                                    return creator_snapshot_is_recent(snapshot, attempt_started, last_confirmed_marker);
                                });
}

CreatorVerification _verify_own_creator_work(CdpPage& page, const BrowserSettings& pages, const OwnWorkQuery& query,
                                             double budget_seconds, WaitClock& clock,
                                             const std::function<bool()>& stop) {
    return look_at_content_page(page, pages, budget_seconds, clock, stop,
                                [&](const std::string& body, CreatorVerification& result) {
                                    result.work_count = creator_work_count(body);
                                    CreatorSnapshot first = creator_snapshot_from_page(body);
                                    if (!first.marker.empty()) result.snapshot = first;
                                    const std::optional<OwnWorkMatch> own =
                                        find_own_work(creator_listed_works(body), query);
                                    if (!own) return false;
                                    // Until a match the snapshot describes the first work on the
                                    // page; from here it describes the matched one, which may
                                    // stand further down the list.
                                    result.snapshot.marker = own->work.marker;
                                    result.snapshot.label = own->work.title.empty()
                                                                ? own->work.when
                                                                : own->work.when + " " + own->work.title;
                                    result.occurrence = own->occurrence;
                                    return true;
                                });
}

}  // namespace orvane
