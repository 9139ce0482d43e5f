// Replies of the outside services the program asks, sent by a real HTTPS
// server on loopback: the first byte picks the client (AI captions, cloud
// listing, proxy authorization, public-IP echo, geolocation, update feed),
// the rest is the reply body. A client either reads the reply or fails with
// its own message; no reply may crash it, however deep, large or broken.
#include "ai_copy/ai_copy_client.h"
#include "cloud/cloud_video_client.h"
#include "common/app_error.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/loopback_service.h"
#include "proxy/ip_location.h"
#include "proxy/proxy_authorization.h"
#include "update_core/update_client.h"

#include <cstdlib>

using namespace orvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte, and size - 1 below would wrap round to a huge length.
    if (size == 0) return 0;
    fuzzing::LoopbackService& service = fuzzing::LoopbackService::instance();
    // Stored before any client runs, because the server answers every GET and POST with the latest
    // reply. The status stays at its default 200; a one-byte input gives an empty body.
    service.set_reply(std::string(fuzzing::as_text(data + 1, size - 1)));
    const std::string base = service.url();
    // Only AppError counts as a proper refusal. Any other exception leaves this function and ends
    // the process, which the fuzzer records as a crash.
    try {
        // The remainder picks the client: byte 8 gives 2, proxy authorization, and byte 11 gives
        // 5, the update feed.
        switch (data[0] % 6) {
            case 0: {
                AiCopyConfig config;
                config.provider = "DeepSeek";
                config.enabled = true;
                config.api_url = base + "/v1/chat/completions";
                config.api_key = "sk-fuzz-key";
                config.model = "m";
                AiCallOptions options;
                // The server's certificate is signed by an authority made for this process, so the
                // client must be given it to get as far as the reply.
                options.ca_file = service.ca_file();
                (void)chat_completion(config, {{"user", "x"}}, std::chrono::milliseconds(5000), options);
                break;
            }
            case 1: {
                CloudClientOptions options;
                options.base_url = base;
                options.ca_file = service.ca_file();
                CloudVideoClient client(options);
                (void)client.list_tasks("u1");
                break;
            }
            case 2: {
                ServiceEndpoints endpoints;
                // Both echo addresses and the service itself share one base, so whichever is asked
                // returns the same fuzzed body.
                endpoints.echo_url = base;
                endpoints.echo_ipv4_url = base;
                endpoints.ca_file = service.ca_file();
                ProxyAuthorizationClient client(base, nullptr, 5, endpoints);
                (void)client.authorize("标签", "203.0.113.7");
                break;
            }
            // Same setup as the case above, but this one calls the address detection directly, so
            // the body is read as an echo answer without an authorization call.
            case 3: {
                ServiceEndpoints endpoints;
                endpoints.echo_url = base;
                endpoints.echo_ipv4_url = base;
                endpoints.ca_file = service.ca_file();
                ProxyAuthorizationClient client(base, nullptr, 5, endpoints);
                (void)client.detect_public_ip();
                break;
            }
            case 4: {
                GeolocationOptions options;
                options.service_url = base;
                options.ca_file = service.ca_file();
                (void)lookup_ip_location("203.0.113.7", options);
                break;
            }
            // Reached by remainder 5 alone, since 0 to 4 have their own cases.
            default: {
                const std::filesystem::path config = fuzzing::work_folder("feed") / "update_config.json";
                // Written anew for each input, before the client is given its path. The feed
                // address carries the port the server was bound to in this process, and its host
                // is the one listed as allowed.
                fuzzing::write_file(config, dump_compact(Json{{"feed_url", base + "/feed.json"},
                                                              {"allowed_hosts", Json::array({"127.0.0.1"})}}));
                IncrementalUpdateClient client(config, "V1.0.5", 1000005);
                // Set before check(), which makes the request that needs it.
                client.set_trusted_ca_file(service.ca_file());
                (void)client.check();
                break;
            }
        }
    } catch (const AppError&) {
    }
    return 0;
}
