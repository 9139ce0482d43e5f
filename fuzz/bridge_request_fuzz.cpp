// The first request a client sends to the local bridge names its target.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "proxy/proxy_bridge.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)orvane::AuthenticatedProxyBridge::_target(std::string(orvane::fuzzing::as_text(data, size)));
    } catch (const orvane::AppError&) {
    }
    return 0;
}
