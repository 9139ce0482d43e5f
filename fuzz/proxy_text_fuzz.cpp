// Pasted proxy lines come straight from the operator's clipboard.
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "proxy/proxy_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        orvane::ParsedProxy parsed = orvane::parse_proxy_text(std::string(orvane::fuzzing::as_text(data, size)));
        // A parsed line must make a usable endpoint or a clear refusal.
        orvane::ProxyEndpoint proxy;
        proxy.protocol = parsed.protocol;
        proxy.host = parsed.host;
        proxy.port = parsed.port;
        proxy.enabled = true;
        try {
            (void)orvane::proxy_request_url(proxy);
        } catch (const orvane::AppError&) {
        }
    } catch (const orvane::AppError&) {
    }
    return 0;
}
