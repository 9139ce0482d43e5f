// A real headless Chromium started with the proxy switches of a proxy with
// credentials: pages load through the local bridge and microsocks, and with
// the upstream gone Chromium shows a proxy error instead of going direct.

#include "common/text.h"
#include "platform/process.h"
#include "proxy/chrome_proxy.h"
#include "proxy/proxy_fixture.h"
#include "support/chromium_fixture.h"
#include "support/local_ca.h"
#include "support/requirements.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>

using namespace std::chrono_literals;

namespace orvane {
namespace {

constexpr const char* USER = "chromeuser";
constexpr const char* PASSWORD = "Pw-only-in-memory-4711";

// The same site over HTTPS (a certificate of the throw-away authority, which
// the test browser is told to accept), so that Chromium reaches it through a
// CONNECT tunnel.
class SecureSite {
public:
    SecureSite() {
        const testing::LocalCertificates& certificates = testing::local_certificates();
        server_ = std::make_unique<httplib::SSLServer>(certificates.cert.c_str(), certificates.key.c_str());
        server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            ++hits_;
            std::this_thread::sleep_for(1s);
            res.set_content(std::string("<html><body><p>") + testing::HELLO_BODY + "</p></body></html>",
                            "text/html");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(5ms);
    }
    ~SecureSite() {
        server_->stop();
        thread_.join();
    }
    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
    int hits() const { return hits_.load(); }
    int port() const { return port_; }

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> hits_{0};
};

struct BrowserRun {
    std::string dom;
    std::vector<std::string> command_lines;  // of every process of the browser seen while it ran
};

class ChromiumThroughBridge : public ::testing::Test {
protected:
    void SetUp() override {
        ORVANE_REQUIRE(orvane::testing::Requirement::chromium);
        ORVANE_REQUIRE(orvane::testing::Requirement::microsocks);
    }

    testing::SecretKeyScope secrets;
    testing::TempDir dir;

    // The product's switches; the test pages live on 127.0.0.1, which Chromium
    // would otherwise never send to a proxy.
    static std::vector<std::string> switches_for(const ProxyEndpoint& proxy) {
        std::vector<std::string> args = chrome_proxy_arguments(proxy, "unused");
        EXPECT_EQ(args.back().rfind("--proxy-bypass-list=", 0), 0u);
        args.back() += ";<-loopback>";
        return args;
    }

    // Runs "chromium --dump-dom URL" and collects the command lines of its
    // processes while it works.
    BrowserRun dump_dom(const std::vector<std::string>& proxy_switches, const std::string& url) {
        std::vector<std::string> argv = {testing::find_chromium()};
        for (const auto& s : testing::chromium_test_switches()) argv.push_back(s);
        argv.push_back("--user-data-dir=" + (dir / ("profile-" + std::to_string(++runs_))).string());
        argv.push_back("--ignore-certificate-errors");
        for (const auto& s : proxy_switches) argv.push_back(s);
        argv.push_back("--dump-dom");
        argv.push_back(url);
        std::filesystem::path output = dir / ("dom-" + std::to_string(runs_) + ".txt");

        BrowserRun run;
        testing::ChildProcess browser(argv, output);
        auto deadline = std::chrono::steady_clock::now() + 45s;
        while (browser.running() && std::chrono::steady_clock::now() < deadline) {
            std::vector<int> pids = process_descendants(browser.pid());
            pids.push_back(browser.pid());
            for (int pid : pids) {
                ProcessInfo info;
                if (read_process(pid, info)) run.command_lines.push_back(join(info.arguments, " "));
            }
            std::this_thread::sleep_for(100ms);
        }
        browser.stop();
        run.dom = testing::read_text(output);
        return run;
    }

    int runs_ = 0;
};

TEST_F(ChromiumThroughBridge, LoadsPagesThroughBridgeAndMicrosocks) {
    testing::TargetSite site;
    SecureSite secure;
    std::filesystem::path socks_log = dir / "microsocks.log";
    testing::Microsocks socks(USER, PASSWORD, socks_log);
    ProxyEndpoint proxy = testing::upstream_proxy("socks5", socks.port(), USER, PASSWORD);
    std::vector<std::string> switches = switches_for(proxy);

    BrowserRun tunnel = dump_dom(switches, secure.url("/slow"));
    EXPECT_NE(tunnel.dom.find(testing::HELLO_BODY), std::string::npos) << tunnel.dom;
    EXPECT_EQ(secure.hits(), 1);

    BrowserRun plain = dump_dom(switches, site.url("/slow"));
    EXPECT_NE(plain.dom.find(testing::HELLO_BODY), std::string::npos) << plain.dom;

    // Both pages went through the upstream, not around it.
    socks.stop();
    std::string log = testing::read_text(socks_log);
    EXPECT_NE(log.find("connected to 127.0.0.1:" + std::to_string(secure.port())), std::string::npos) << log;
    EXPECT_NE(log.find("connected to 127.0.0.1:" + std::to_string(site.port())), std::string::npos) << log;

    ASSERT_FALSE(tunnel.command_lines.empty());
    bool saw_proxy_switch = false;
    for (const BrowserRun* run : {&tunnel, &plain})
        for (const std::string& line : run->command_lines) {
            EXPECT_EQ(line.find(PASSWORD), std::string::npos) << line;
            EXPECT_EQ(line.find(USER), std::string::npos) << line;
            if (line.find("--proxy-server=http://127.0.0.1:") != std::string::npos) saw_proxy_switch = true;
        }
    EXPECT_TRUE(saw_proxy_switch);
}

TEST_F(ChromiumThroughBridge, ProxiesOnIpv6LiteralsCarryThePages) {
    ORVANE_REQUIRE(orvane::testing::Requirement::tinyproxy);
    testing::TargetSite site;
    // Without credentials Chromium talks to the proxy itself; with them the
    // bridge does. Both must read the host as one IPv6 literal.
    testing::Tinyproxy open_proxy(dir.path(), "", "", "", "::1");
    testing::Microsocks socks(USER, PASSWORD, {}, "", "::1");
    ProxyEndpoint open_endpoint = testing::upstream_proxy("http", open_proxy.port(), "", "");
    ProxyEndpoint socks_endpoint = testing::upstream_proxy("socks5", socks.port(), USER, PASSWORD);
    open_endpoint.host = "::1";
    socks_endpoint.host = "::1";
    EXPECT_EQ(switches_for(open_endpoint).front(), "--proxy-server=http://[::1]:" + std::to_string(open_proxy.port()));

    int expected_hits = 0;
    for (const ProxyEndpoint* endpoint : {&open_endpoint, &socks_endpoint}) {
        SCOPED_TRACE(endpoint->protocol);
        BrowserRun run = dump_dom(switches_for(*endpoint), site.url("/hello"));
        EXPECT_NE(run.dom.find(testing::HELLO_BODY), std::string::npos) << run.dom;
        EXPECT_EQ(site.hits(), ++expected_hits);
    }
    // Gone upstreams: an error page, never the machine's own connection.
    open_proxy.stop();
    socks.stop();
    for (const ProxyEndpoint* endpoint : {&open_endpoint, &socks_endpoint}) {
        BrowserRun run = dump_dom(switches_for(*endpoint), site.url("/hello"));
        EXPECT_EQ(run.dom.find(testing::HELLO_BODY), std::string::npos) << run.dom;
    }
    EXPECT_EQ(site.hits(), expected_hits);
}

TEST_F(ChromiumThroughBridge, StoppedUpstreamShowsProxyErrorAndNeverGoesDirect) {
    testing::TargetSite site;
    SecureSite secure;
    testing::Microsocks socks(USER, PASSWORD);
    ProxyEndpoint proxy = testing::upstream_proxy("socks5", socks.port(), USER, PASSWORD);
    std::vector<std::string> switches = switches_for(proxy);
    socks.stop();

    BrowserRun tunnel = dump_dom(switches, secure.url("/slow"));
    EXPECT_NE(tunnel.dom.find("ERR_TUNNEL_CONNECTION_FAILED"), std::string::npos) << tunnel.dom;
    EXPECT_EQ(tunnel.dom.find(testing::HELLO_BODY), std::string::npos);

    BrowserRun plain = dump_dom(switches, site.url("/hello"));
    EXPECT_EQ(plain.dom.find(testing::HELLO_BODY), std::string::npos) << plain.dom;

    EXPECT_EQ(secure.hits(), 0);
    EXPECT_EQ(site.hits(), 0);
}

}  // namespace
}  // namespace orvane
