#pragma once

// What the window's end-to-end tests share: accounts whose debugging ports
// the window leaves where they are, and profiles the sandbox has signed in.
#include "browser/browser_settings.h"
#include "net/cdp_client.h"
#include "sandbox/studio_sandbox.h"
#include "support/chromium_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::testing {

// A free port in the accounts' debugging range, drawn at random: the window
// moves a port outside the range to the range's first free one, which every
// run of these tests at the same moment would share (and one run would then
// drive another run's browser).
inline int free_account_port() {
    std::random_device rd;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = TIKTOK_DEBUG_PORT_START +
                         static_cast<int>(rd() % static_cast<unsigned>(TIKTOK_DEBUG_PORT_END - TIKTOK_DEBUG_PORT_START + 1));
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (bound) return port;
    }
    return TIKTOK_DEBUG_PORT_START;
}

inline void sign_in(StudioSandbox& sandbox, const std::filesystem::path& profile, const std::string& account) {
    std::filesystem::create_directories(profile);
    ChromiumOptions o;
    o.user_data_dir = profile;
    auto chrome = std::make_unique<ChromiumProcess>(o);
    auto browser = CdpBrowser::attach(chrome->port(), Millis(10000));
    auto page = browser->latest_page(Millis(10000));
    page->navigate(sandbox.url("/login/signin?account=" + account), LoadMode::eager, Millis(15000));
    for (int i = 0; i < 100 && page->url(Millis(5000)).find("/tiktokstudio") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_NE(page->url(Millis(5000)).find("/tiktokstudio"), std::string::npos);
    // An orderly end, so that the session cookie reaches the profile; on a
    // busy machine that can take a while, and a browser ended early leaves
    // the profile signed out.
    browser->quit(Millis(10000));
    for (int i = 0; i < 400 && chrome->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace orvane::testing
