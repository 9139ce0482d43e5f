// The HTTP client on Windows takes its trusted roots from the system's
// certificate store when it is given no file of its own (the TLS library
// carries none there). Wine's root store keeps only the roots it reads from
// the host and takes no additions, so a service trusted through the store is
// proved on Windows itself; here: verification stays on with the store's
// roots, and an authority the store does not hold is refused.
#include "net/http_client.h"

#include "common/app_info.h"
#include "support/local_ca.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

namespace orvane {
namespace {

namespace ot = orvane::testing;

TEST(SystemRoots, AnAuthorityTheStoreDoesNotHoldIsRefusedAndItsOwnFileIsTrusted) {
    const ot::LocalCertificates& certificates = ot::local_certificates();
    httplib::SSLServer server(path_text(certificates.cert).c_str(), path_text(certificates.key).c_str());
    server.Get("/hello", [](const httplib::Request&, httplib::Response& r) { r.set_content("hello", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread thread([&] { server.listen_after_bind(); });
    struct Stop {
        httplib::SSLServer& server;
        std::thread& thread;
        ~Stop() {
            server.stop();
            thread.join();
        }
    } stop{server, thread};
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/hello";
    HttpClient client;
    HttpOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.read_timeout = std::chrono::seconds(10);
    try {
        client.get(url, options);
        ADD_FAILURE() << "a certificate of an unknown authority must be refused";
    } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::tls) << e.what();
    }
    // A file of roots replaces the store.
    options.ca_file = certificates.ca;
    EXPECT_EQ(client.get(url, options).body, "hello");
}

}  // namespace
}  // namespace orvane
