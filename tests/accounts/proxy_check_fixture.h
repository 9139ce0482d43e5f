#pragma once

// What the proxy tests against real upstreams share: one upstream of each
// kind (tinyproxy, microsocks), each leaving from its own loopback address,
// and the local stand-ins of the outside services, with the account service
// pointed at them. The echo service reports the address a request came
// from, so "through the proxy" and "direct from this machine" (127.0.0.1)
// can be told apart.
#include "accounts/account_support.h"
#include "proxy/proxy_fixture.h"
#include "sandbox/studio_sandbox.h"
#include "support/local_ca.h"
#include "support/requirements.h"
#include "support/service_fakes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace orvane::testing {

inline constexpr const char* OWN_ADDRESS = "127.0.0.1";
inline constexpr const char* UPSTREAM_USER = "checkuser";
inline constexpr const char* UPSTREAM_PASSWORD = "Pw-4711.only";

struct UpstreamKind {
    const char* name;
    const char* protocol;
    bool credentials;
    const char* exit_address;
};
inline const UpstreamKind UPSTREAM_KINDS[] = {
    {"http_open", "http", false, "127.0.0.3"},
    {"http_credentials", "http", true, "127.0.0.4"},
    {"socks5_credentials", "socks5", true, "127.0.0.2"},
};

// One real upstream of a kind, leaving from its own address.
class Upstream {
public:
    Upstream(const UpstreamKind& kind, const std::filesystem::path& folder, const std::string& user = UPSTREAM_USER) {
        const std::string u = kind.credentials ? user : std::string(), p = kind.credentials ? UPSTREAM_PASSWORD : "";
        if (std::string(kind.protocol) == "socks5")
            socks_ = std::make_unique<Microsocks>(u, p, std::filesystem::path(), kind.exit_address);
        else
            http_ = std::make_unique<Tinyproxy>(folder, u, p, kind.exit_address);
    }
    int port() const { return socks_ ? socks_->port() : http_->port(); }
    void stop() { socks_ ? socks_->stop() : http_->stop(); }

private:
    std::unique_ptr<Microsocks> socks_;
    std::unique_ptr<Tinyproxy> http_;
};

// The account service with the outside services' stand-ins, every exit
// address located in `region` / `city`, and short read timings so that a
// silent upstream fails quickly. A derived SetUp calls this one first and
// returns when it skipped or failed.
class ProxyCheckFixture : public ::testing::Test {
protected:
    ProxyCheckFixture(std::string region, std::string city) : region_(std::move(region)), city_(std::move(city)) {}

    void SetUp() override {
        using namespace std::chrono_literals;
        ORVANE_REQUIRE(Requirement::chromium);
        ORVANE_REQUIRE(Requirement::microsocks);
        ORVANE_REQUIRE(Requirement::tinyproxy);
        env.store().set_setting(SETTING_IP_ECHO_URL, echo.base_url());
        env.store().set_setting(SETTING_IP_ECHO_IPV4_URL, echo.base_url());
        env.store().set_setting(SETTING_IP_GEOLOCATION_URL, geo.base_url());
        for (const UpstreamKind& kind : UPSTREAM_KINDS) geo.set_location(kind.exit_address, "China", region_, city_);
        AccountService& s = env.service();
        s.service_ca_file = local_certificates().ca;
        s.proxy_check_timings.exit_read = 3s;
        s.proxy_check_timings.studio_read = 3s;
        s.proxy_check_timings.chrome_wait = 30s;
    }

    AccountService& service() { return env.service(); }

    ProxyEndpoint stored(const std::string& id) {
        for (const ProxyEndpoint& p : env.store().proxies())
            if (p.proxy_id == id) return p;
        ADD_FAILURE() << "no stored proxy " << id;
        return {};
    }

    StudioSandbox studio;
    IpEchoService echo;
    GeolocationService geo;
    AccountEnvironment env{studio.base_url()};

private:
    std::string region_;
    std::string city_;
};

}  // namespace orvane::testing
