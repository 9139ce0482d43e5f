// The studio's page text decides an account's nickname, id and followers:
// first line the page body, every further line one popover candidate.
#include "accounts/account_service.h"
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto lines = orvane::fuzzing::lines_of(orvane::fuzzing::as_text(data, size));
    std::string body = lines.front();
    std::vector<std::string> candidates(lines.begin() + 1, lines.end());
    try {
        (void)orvane::AccountService::extract_identity(body, candidates);
    } catch (const orvane::AppError&) {
    }
    for (const auto& c : candidates) (void)orvane::AccountService::popover_platform_id(c);
    return 0;
}
