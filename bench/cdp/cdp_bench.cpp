// cdp_bench PORT N: attaches to the Chrome listening on 127.0.0.1:PORT and makes
// N Runtime.evaluate round trips of "1+1" in one tab.
// Prints "attach_ms=<a> eval_us=<median round trip in microseconds>".

#include "net/cdp_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: cdp_bench PORT N\n");
        return 2;
    }
    int port = std::atoi(argv[1]);
    int n = std::atoi(argv[2]);
    if (port <= 0 || n <= 0) {
        std::fprintf(stderr, "usage: cdp_bench PORT N (both positive)\n");
        return 2;
    }
    try {
        // Attach: "/json/version", WebSocket, and a session on the most recent tab.
        auto start = Clock::now();
        auto browser = orvane::CdpBrowser::attach(port, 10s);
        auto page = browser->latest_page(10s);
        double attach_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

        std::vector<double> samples;
        samples.reserve(static_cast<size_t>(n));
        orvane::Json params = {{"expression", "1+1"}, {"returnByValue", true}};
        for (int i = 0; i < n; ++i) {
            auto t0 = Clock::now();
            orvane::Json reply = page->call("Runtime.evaluate", params, 10s);
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            if (reply["result"].value("value", 0) != 2) {
                std::fprintf(stderr, "unexpected answer: %s\n", reply.dump().c_str());
                return 1;
            }
        }
        std::sort(samples.begin(), samples.end());
        double median = samples.size() % 2 ? samples[samples.size() / 2]
                                            : (samples[samples.size() / 2 - 1] + samples[samples.size() / 2]) / 2.0;
        std::printf("attach_ms=%.1f eval_us=%.0f\n", attach_ms, median);
        browser->disconnect();
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
