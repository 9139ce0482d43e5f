// The content page's text decides whether a publish counts: first line the
// page URL, the rest the body. Every reading and the failure explanation must
// take any text without raising.
#include "fuzz/fuzz_input.h"
#include "publishing/publish_verification.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = orvane::fuzzing::as_text(data, size);
    std::size_t newline = text.find('\n');
    std::string_view url = text.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    (void)orvane::creator_login_required(url, body);
    (void)orvane::creator_work_count(body);
    std::string marker = orvane::creator_latest_work_marker(body);
    (void)orvane::creator_marker_datetime(marker);
    orvane::CreatorSnapshot snapshot = orvane::creator_snapshot_from_page(body);
    (void)orvane::creator_snapshot_is_recent(snapshot, 1740825040, marker);
    (void)orvane::dump_compact(orvane::explain_publish_failure(text).to_json());
    return 0;
}
