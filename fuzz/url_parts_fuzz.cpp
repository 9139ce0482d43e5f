// Proxy addresses and the bridge's absolute-form request lines are split here.
#include "common/app_error.h"
#include "common/url_parts.h"
#include "fuzz/fuzz_input.h"

using namespace orvane;

// An inner catch around url_port lets the percent decoding still run after a refused port. The
// three calls after the outer try run for every input without a catch, so an exception there ends
// the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = orvane::fuzzing::as_text(data, size);
    try {
        UrlParts parts = split_url(text);
        try {
            (void)url_port(parts);
        } catch (const orvane::AppError&) {
        }
        (void)percent_decode(parts.username);
        (void)percent_decode(parts.password);
    } catch (const orvane::AppError&) {
    }
    (void)lower_host(text);
    (void)url_host(text);
    (void)url_port_or_zero(text);
    return 0;
}
