// A chat-completion service's answer decides a caption: the reply text as a
// model wrote it, and a stored provider list read back from the document.
#include "ai_copy/ai_copy_client.h"
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(orvane::fuzzing::as_text(data, size));
    try {
        (void)orvane::read_caption_reply(text);
    } catch (const orvane::AppError&) {
    }
    orvane::Json stored = orvane::Json::parse(text, nullptr, false);
    if (!stored.is_discarded()) {
        auto configs = orvane::normalize_configs(stored);
        if (configs.size() != orvane::AI_PROVIDER_COUNT) __builtin_trap();
        for (const auto& c : configs) {
            try {
                orvane::validate_config(c);
            } catch (const orvane::AppError&) {
            }
        }
    }
    return 0;
}
