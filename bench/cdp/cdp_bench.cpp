// cdp_bench PORT N
// cdp_bench --peer [--port PORT] [--calls N] [--runs R]
//
// The first form attaches to the Chrome listening on 127.0.0.1:PORT and makes
// N Runtime.evaluate round trips of "1+1" (by value) in one tab. Prints
// "attach_ms=<a> eval_us=<median round trip in microseconds>".
//
// --peer measures the same round trips, on the same Chrome in the same run,
// made by two Node clients (bench/peer/cdp_peer.js): chrome-remote-interface,
// the leanest, and playwright-core through its raw protocol session. R runs
// (default 5) of N calls each (default 2000), the three clients taking turns
// in a rotating order; without --port the bench starts a headless Chromium
// of its own (from PATH). Prints a line per run, then the medians of the runs'
// medians and the median of the runs' ratios ours/peer, and the machine's
// load before and after.

#include "bench/bench_peer.h"
#include "net/cdp_client.h"
#include "support/chromium_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double attach_ms = 0;
    double eval_us = 0;
};

Figures ours(int port, int n) {
    auto start = Clock::now();
    // Attach: "/json/version", WebSocket, and a session on the most recent tab.
    auto browser = orvane::CdpBrowser::attach(port, 10s);
    auto page = browser->latest_page(10s);
    Figures f;
    f.attach_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::vector<double> samples;
    samples.reserve(static_cast<size_t>(n));
    const orvane::Json params = {{"expression", "1+1"}, {"returnByValue", true}};
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        orvane::Json reply = page->call("Runtime.evaluate", params, 10s);
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (reply["result"].value("value", 0) != 2) throw std::runtime_error("unexpected answer: " + reply.dump());
    }
    f.eval_us = orvane::bench::median(samples);
    browser->disconnect();
    return f;
}

// The line "attach_ms=<a> eval_us=<e>" of the peer, read back.
Figures peer(const std::string& node, const std::string& client, int port, int n) {
    orvane::bench::PeerProcess process(
        {node, (orvane::bench::peer_dir() / "cdp_peer.js").string(), client, std::to_string(port), std::to_string(n)});
    const auto deadline = Clock::now() + 120s;
    Figures f;
    bool seen = false;
    while (auto line = process.next_line(deadline))
        seen |= std::sscanf(line->text.c_str(), "attach_ms=%lf eval_us=%lf", &f.attach_ms, &f.eval_us) == 2;
    const int status = process.wait(deadline);
    if (!seen || status != 0) throw std::runtime_error("the " + client + " peer failed (exit " + std::to_string(status) + ")");
    return f;
}

int compare(int given_port, int n, int runs) {
    const std::string node = orvane::bench::ready_peer();
    std::unique_ptr<orvane::testing::ChromiumProcess> own;
    int port = given_port;
    if (port == 0) {
        if (orvane::testing::find_chromium().empty()) throw std::runtime_error("no chromium on PATH");
        own = std::make_unique<orvane::testing::ChromiumProcess>();
        port = own->port();
    }
    std::printf("load_before=\"%s\" calls=%d runs=%d\n", orvane::bench::machine_load().c_str(), n, runs);
    std::vector<double> our_us, cri_us, pw_us, cri_ratio, pw_ratio;
    for (int run = 0; run < runs; ++run) {
        Figures o, c, p;
        // Each client in turn goes first, so that a drift of the machine
        // falls on all three alike.
        for (int turn = 0; turn < 3; ++turn) {
            switch ((run + turn) % 3) {
            case 0: o = ours(port, n); break;
            case 1: c = peer(node, "cri", port, n); break;
            default: p = peer(node, "playwright", port, n); break;
            }
        }
        std::printf("run=%d eval_us=%.0f cri_us=%.0f playwright_us=%.0f attach_ms=%.1f cri_attach_ms=%.1f "
                    "playwright_attach_ms=%.1f\n",
                    run + 1, o.eval_us, c.eval_us, p.eval_us, o.attach_ms, c.attach_ms, p.attach_ms);
        std::fflush(stdout);
        our_us.push_back(o.eval_us);
        cri_us.push_back(c.eval_us);
        pw_us.push_back(p.eval_us);
        cri_ratio.push_back(o.eval_us / c.eval_us);
        pw_ratio.push_back(o.eval_us / p.eval_us);
    }
    using orvane::bench::median;
    std::printf("eval_us=%.0f cri_us=%.0f playwright_us=%.0f ratio_cri=%.2f ratio_playwright=%.2f load_after=\"%s\"\n",
                median(our_us), median(cri_us), median(pw_us), median(cri_ratio), median(pw_ratio),
                orvane::bench::machine_load().c_str());
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: cdp_bench PORT N\n       cdp_bench --peer [--port PORT] [--calls N] [--runs R]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && argv[1][0] != '-') {
            int port = std::atoi(argv[1]);
            int n = std::atoi(argv[2]);
            if (port <= 0 || n <= 0) return usage();
            Figures f = ours(port, n);
            std::printf("attach_ms=%.1f eval_us=%.0f\n", f.attach_ms, f.eval_us);
            return 0;
        }
        bool with_peer = false;
        int port = 0, n = 2000, runs = 5;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            auto number = [&](int& into) {
                if (i + 1 >= argc || (into = std::atoi(argv[++i])) <= 0) throw std::invalid_argument(a);
            };
            if (a == "--peer") {
                with_peer = true;
            } else if (a == "--port") {
                number(port);
            } else if (a == "--calls") {
                number(n);
            } else if (a == "--runs") {
                number(runs);
            } else {
                return usage();
            }
        }
        if (!with_peer) return usage();
        return compare(port, n, runs);
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
