// A proxy's "expires_at" comes from a pasted or hand-edited document.
#include "fuzz/fuzz_input.h"
#include "store/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    orvane::ProxyEndpoint proxy;
    proxy.host = "127.0.0.1";
    proxy.port = 8080;
    proxy.expires_at = std::string(orvane::fuzzing::as_text(data, size));
    (void)proxy.display(1700000000.0);
    (void)proxy.display(std::nullopt);
    return 0;
}
