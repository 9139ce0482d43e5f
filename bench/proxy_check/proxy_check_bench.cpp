// proxy_check_bench N: N SOCKS5 upstreams with credentials (microsocks on
// loopback, each leaving from its own address 127.0.0.(10+i)) tested at once
// through AccountService::test_proxy, the way the proxy manager runs them:
// local bridge, exit IP, creator studio, real headless Chrome, location.
// Prints proxies=, passed=, wall_s=, peak_threads= (threads of this process).

#include "accounts/account_service.h"
#include "accounts/proxy_test_runner.h"
#include "platform/local_secret.h"
#include "proxy/proxy_fixture.h"
#include "support/service_fakes.h"
#include "sandbox/studio_sandbox.h"
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace orvane;
namespace ot = orvane::testing;

namespace {

// Returns the kernel's figure for the whole process, so the sampler thread and any threads the
// in-process fixtures start are counted too. The text after the eight characters of "Threads:"
// begins with blanks, which stoi skips. Without such a line the result is 0, which can never raise
// the recorded peak.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 20;
    if (n < 1 || n > 200) {
        std::cerr << "usage: proxy_check_bench N (1-200)\n";
        return 2;
    }
    ot::TempDir dir;
    set_local_secret_key_file(dir / "secret.key");
    ot::IpEchoService echo;
    ot::GeolocationService geo;
    StudioSandbox studio;
    // Declared before the store and the service, so the upstreams are destroyed after both and
    // stay up for as long as a test could use them.
    std::vector<std::unique_ptr<ot::Microsocks>> upstreams;
    for (int i = 0; i < n; ++i) {
        std::string exit = "127.0.0." + std::to_string(10 + i);
        upstreams.push_back(std::make_unique<ot::Microsocks>("bench", "bench-pw", std::filesystem::path(), exit));
        geo.set_location(exit, "China", "Sichuan Sheng", "Chengdu");
    }

    JsonStore store(dir / "assets" / "config.json");
    store.set_setting(SETTING_IP_ECHO_URL, echo.base_url());
    store.set_setting(SETTING_IP_ECHO_IPV4_URL, echo.base_url());
    store.set_setting(SETTING_IP_GEOLOCATION_URL, geo.base_url());
    BrowserSettings browser;
    browser.platform_web_url = studio.base_url();
    browser.creator_center_host = "127.0.0.1";
    AccountService service(dir.path(), store, browser);

    std::vector<ProxyEndpoint> proxies;
    for (int i = 0; i < n; ++i) {
        ProxyEndpoint p;
        p.name = "bench-" + std::to_string(i);
        p.protocol = "socks5";
        p.host = "127.0.0.1";
        p.port = upstreams[i]->port();
        p.auth_mode = AUTH_USERNAME_PASSWORD;
        p.username = "bench";
        service.save_proxy(p, std::string("bench-pw"));
    }
    proxies = store.proxies();  // as saved: with the protected password

    std::atomic<bool> sampling{true};
    std::atomic<int> peak_threads{0};
    // This thread is the only writer of peak_threads, so the separate compare and store cannot
    // lose a higher value. A burst that rises and falls between two 10 ms samples goes unseen.
    std::thread sampler([&] {
        while (sampling) {
            int t = thread_count();
            if (t > peak_threads) peak_threads = t;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });

    // Guards passed and failures, because callbacks of different tests may run at the same time.
    std::mutex m;
    int passed = 0;
    std::vector<std::string> failures;
    auto started = std::chrono::steady_clock::now();
    int peak_tests = 0;
    {
        // The callbacks hold references to the locals above, so wait() has to finish before those
        // are read. The inner scope also destroys the batch before the clock is read, which puts
        // its teardown inside wall_s.
        ProxyTestBatch batch(service);
        for (const ProxyEndpoint& p : proxies)
            batch.start(p, {[&](const ProxyTestResult& r) {
                                std::lock_guard<std::mutex> lock(m);
                                // rfind with position 0 is a prefix test, and its bool adds 1 or
                                // 0. A test that reports a result with an exit address outside
                                // 127.0.0.x therefore adds nothing to passed and leaves no failure
                                // line either.
                                passed += r.exit_ip.rfind("127.0.0.", 0) == 0;
                            },
                            [&](const std::string& message) {
                                std::lock_guard<std::mutex> lock(m);
                                failures.push_back(message);
                            }});
        batch.wait();
        peak_tests = batch.peak_running();
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The sampler must be stopped and joined before its peak is printed; destroying a thread that
    // is still joinable would end the process.
    sampling = false;
    sampler.join();

    std::printf("proxies=%d\npassed=%d\nwall_s=%.2f\npeak_threads=%d\npeak_tests=%d\n", n, passed, wall,
                peak_threads.load(), peak_tests);
    for (const std::string& f : failures) std::printf("failure: %s\n", f.c_str());
    set_local_secret_key_file({});
    return passed == n ? 0 : 1;
}
