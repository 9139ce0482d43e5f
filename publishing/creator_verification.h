#pragma once

#include "browser/browser_settings.h"
#include "net/cdp_client.h"
#include "publishing/publish_verification.h"
#include "publishing/wait_clock.h"

#include <ctime>
#include <functional>
#include <optional>
#include <string>

namespace orvane {

// What one look at the content page found.
struct CreatorVerification {
    bool confirmed = false;
    // The last snapshot read (possibly empty); once confirmed, the work found.
    CreatorSnapshot snapshot;
    // Which of the works showing the found marker it is (own-work looks).
    int occurrence = 1;
    // The page's "共 N 个作品" as last read.
    std::optional<long long> work_count;
};

// Whether the content page shows, as its first non-pinned work, a work that
// is new since `last_confirmed_marker` and not older than the attempt.
//
// It works in the same tab: it opens the content page (pages.creator_manage_url())
// there, re-reads its text every second and reloads it every few seconds
// while the listing may still be catching up, then opens the upload page
// (pages.creator_publish_url()) again in that tab, so the next upload step
// starts where it expects. A second tab would leave the run's page object on
// a tab the platform may keep busy, and the upload page is reloaded anyway.
//
// The whole call stays within `budget_seconds`: the last few seconds (a
// quarter of the budget, at most 5 s) are kept for the way back. A lost
// browser ends the call at once with what was read so far, without the way
// back. A login page ends the reading early (nothing can be confirmed there).
// A stop (`stop` true) ends it at the next read, also without the way back:
// the run ends there and the look proves nothing either way.
// Never raises.
CreatorVerification _verify_recent_creator_work(CdpPage& page, const BrowserSettings& pages,
                                                std::time_t attempt_started, const std::string& last_confirmed_marker,
                                                double budget_seconds, WaitClock& clock = WaitClock::real(),
                                                const std::function<bool()>& stop = {});

}  // namespace orvane

namespace orvane {

// The same look for one row's own work (find_own_work): the work must match
// the row's caption where the page shows a title, must be no earlier than
// the attempt, and must be none of the account's confirmed works. Same
// budget, way back and stop as above; never raises. The snapshot of a
// confirmation is the found work's.
CreatorVerification _verify_own_creator_work(CdpPage& page, const BrowserSettings& pages, const OwnWorkQuery& query,
                                             double budget_seconds, WaitClock& clock = WaitClock::real(),
                                             const std::function<bool()>& stop = {});

}  // namespace orvane
