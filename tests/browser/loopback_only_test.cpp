// A rehearsal's browser may reach this machine and nothing else. Names that
// Chromium itself resolves to loopback ("*.localhost") prove the rule works
// without any outside network: they load without the switches and fail
// with them, while the loopback address keeps working.
#include "browser/chrome_command.h"

#include "support/chromium_fixture.h"
#include "support/requirements.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stdexcept>
#include <thread>

namespace orvane {
namespace {

namespace ot = orvane::testing;

constexpr const char* MARKER = "loopback page 5521";

std::string dump_dom(const std::vector<std::string>& extra, const std::string& url, const ot::TempDir& dir) {
    static int runs = 0;
    std::vector<std::string> argv = {ot::find_chromium()};
    for (const std::string& s : ot::chromium_test_switches()) argv.push_back(s);
    argv.push_back("--user-data-dir=" + (dir / ("profile-" + std::to_string(++runs))).string());
    for (const std::string& s : extra) argv.push_back(s);
    argv.push_back("--dump-dom");
    argv.push_back(url);
    return ot::run_command(argv, 60).output;
}

// One page on one loopback address.
class MarkerSite {
public:
    explicit MarkerSite(const std::string& address) {
        server_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string("<html><body><p>") + MARKER + "</p></body></html>", "text/html");
        });
        port_ = server_.bind_to_any_port(address);
        if (port_ <= 0) throw std::runtime_error("cannot listen on " + address);
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~MarkerSite() {
        server_.stop();
        thread_.join();
    }
    std::string port() const { return std::to_string(port_); }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST(LoopbackOnlyBrowser, ReachesTheLoopbackAddressAndNoHostName) {
    ORVANE_REQUIRE(ot::Requirement::chromium);
    MarkerSite site("127.0.0.1");
    // Another address of this machine stands in for any outside address.
    MarkerSite other("127.0.0.2");
    ot::TempDir dir;

    struct Case {
        const char* name;
        std::string url;
        bool with_switches;
        bool loads;
    };
    const Case cases[] = {
        {"a loopback name loads without the switches", "http://studio.localhost:" + site.port() + "/page", false, true},
        {"the same name is refused with them", "http://studio.localhost:" + site.port() + "/page", true, false},
        {"another address loads without the switches", "http://127.0.0.2:" + other.port() + "/page", false, true},
        {"and is refused with them", "http://127.0.0.2:" + other.port() + "/page", true, false},
        {"the loopback address still loads", "http://127.0.0.1:" + site.port() + "/page", true, true},
        {"so does localhost", "http://localhost:" + site.port() + "/page", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dom = dump_dom(c.with_switches ? loopback_only_switches() : std::vector<std::string>{},
                                         c.url, dir);
        EXPECT_EQ(dom.find(MARKER) != std::string::npos, c.loads) << dom.substr(0, 2000);
    }
}

}  // namespace
}  // namespace orvane
