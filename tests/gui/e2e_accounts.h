#pragma once

// What the window's end-to-end tests share: accounts whose debugging ports
// the window leaves where they are, and profiles the sandbox has signed in.
#include "browser/browser_settings.h"
#include "net/cdp_client.h"
#include "sandbox/studio_sandbox.h"
#include "support/sandbox_tab.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::testing {

// A free port in the accounts' debugging range, drawn at random: the window
// moves a port outside the range to the range's first free one, which every
// run of these tests at the same moment would share (and one run would then
// drive another run's browser). A test that starts an account's Chrome on it
// holds DebugPortRangeLock meanwhile, as every test and bench on the range does.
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

// A profile the sandbox has signed in (sign_in_profile), for a test.
inline void sign_in(StudioSandbox& sandbox, const std::filesystem::path& profile, const std::string& account) {
    ASSERT_TRUE(sign_in_profile(profile, sandbox_signin_url(sandbox.base_url(), account))) << account;
}

}  // namespace orvane::testing
