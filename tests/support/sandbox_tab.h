#pragma once

#include "net/cdp_client.h"
#include "sandbox/studio_sandbox.h"
#include "support/browser_context.h"
#include "support/chromium_fixture.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::testing {

// The sign-in page of the creator-studio sandbox, which signs in at once and
// redirects to the studio.
inline std::string sandbox_signin_url(const std::string& base_url, const std::string& account = {}) {
    return base_url + "/login/signin" + (account.empty() ? "" : "?account=" + account);
}

// Opens the sign-in page in `page` and waits until the tab is on the studio
// (its document parsed, in the ordinary case); false when it has not got
// there after three tries. The sign-in answers with a redirect, which a
// fresh browser may report as an aborted navigation: where the tab ended is
// what counts.
inline bool reach_studio(CdpPage& page, const std::string& signin_url) {
    bool in = false;
    for (int attempt = 0; attempt < 3 && !in; ++attempt) {
        try {
            page.navigate(signin_url, LoadMode::eager, Millis(15000));
        } catch (const std::exception&) {
        }
        for (int i = 0; i < 50 && !in; ++i) {
            try {
                in = page.url(Millis(5000)).find("/tiktokstudio") != std::string::npos;
            } catch (const std::exception&) {
            }
            if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    return in;
}

namespace detail {

// One Chromium of its own on the profile: `visit` with its tab, then an
// orderly end (waited for, up to 20 s) so that what it stored reaches the
// profile's files.
template <typename Visit>
bool with_profile_browser(const std::filesystem::path& profile, Visit visit) {
    ChromiumOptions o;
    o.user_data_dir = profile;
    ChromiumProcess chrome(o);
    auto browser = CdpBrowser::attach(chrome.port(), Millis(10000));
    bool ok = false;
    {
        auto page = browser->latest_page(Millis(10000));
        ok = visit(*page);
    }
    try {
        browser->quit(Millis(10000));
    } catch (const std::exception&) {
    }
    for (int i = 0; i < 400 && chrome.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return ok;
}

}  // namespace detail

// A profile signed in once, as the operator does before a run: a Chromium of
// its own on the profile, the sign-in, then an orderly end so that the
// session cookie reaches the profile's cookie store. On a busy machine a
// browser can fail to end in order and leave the profile signed out, so a
// second browser checks that the session is there, and the sign-in is
// repeated (three tries) when it is not. No browser of the profile outlives
// the call. False when the profile could not be signed in.
inline bool sign_in_profile(const std::filesystem::path& profile, const std::string& signin_url) {
    std::filesystem::create_directories(profile);
    // The studio's own address, where a browser without the session is sent
    // to the login page.
    const std::string studio = signin_url.substr(0, signin_url.find("/login/signin")) + "/tiktokstudio";
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!detail::with_profile_browser(profile, [&](CdpPage& page) { return reach_studio(page, signin_url); }))
            continue;
        // A browser that could not end in order (a loaded machine) leaves the
        // session out of the profile: a second browser shows whether it is
        // there, as the worker's will.
        const bool kept = detail::with_profile_browser(profile, [&](CdpPage& page) {
            try {
                page.navigate(studio, LoadMode::eager, Millis(15000));
            } catch (const std::exception&) {
            }
            for (int i = 0; i < 50; ++i) {
                try {
                    const std::string url = page.url(Millis(5000));
                    if (url.find("/login") != std::string::npos) return false;
                    if (url.find("/tiktokstudio") != std::string::npos) return true;
                } catch (const std::exception&) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        });
        if (kept) return true;
    }
    return false;
}

// Where each browser test of the creator-studio sandbox starts: a browser
// context of the test's own in the program's one Chromium, and in it a tab
// signed in as an account and already on the studio. The caller holds the
// tab; it has to let go of it before close() (or the object going away)
// disposes of the context.
class SandboxTab {
public:
    // Throws when the sign-in has not reached the studio (reach_studio).
    std::shared_ptr<CdpPage> open_signed_in(const StudioSandbox& sandbox, const std::string& account) {
        browser_ = CdpBrowser::attach(shared_chromium().port(), Millis(10000));
        context_ = std::make_unique<BrowserContext>(browser_, Millis(10000));
        std::shared_ptr<CdpPage> page = context_->new_tab("", Millis(10000));
        if (!reach_studio(*page, sandbox_signin_url(sandbox.base_url(), account)))
            throw std::runtime_error("signing in as " + account + " did not reach the studio");
        return page;
    }

    void close() {
        context_.reset();
        browser_.reset();
    }

private:
    std::shared_ptr<CdpBrowser> browser_;
    std::unique_ptr<BrowserContext> context_;
};

}  // namespace orvane::testing
