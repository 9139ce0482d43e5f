#pragma once

#include "net/cdp_client.h"
#include "sandbox/studio_sandbox.h"
#include "support/browser_context.h"
#include "support/chromium_fixture.h"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace orvane::testing {

// Where each browser test of the creator-studio sandbox starts: a browser
// context of the test's own in the program's one Chromium, and in it a tab
// signed in as an account and already on the studio. The caller holds the
// tab; it has to let go of it before close() (or the object going away)
// disposes of the context.
class SandboxTab {
public:
    // Throws when the sign-in has not reached the studio within 10 s.
    std::shared_ptr<CdpPage> open_signed_in(const StudioSandbox& sandbox, const std::string& account) {
        browser_ = CdpBrowser::attach(shared_chromium().port(), Millis(10000));
        context_ = std::make_unique<BrowserContext>(browser_, Millis(10000));
        std::shared_ptr<CdpPage> page = context_->new_tab("", Millis(10000));
        page->navigate(sandbox.url("/login/signin?account=" + account), LoadMode::eager, Millis(15000));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (page->url(Millis(5000)).find("/tiktokstudio") == std::string::npos) {
            if (std::chrono::steady_clock::now() >= deadline)
                throw std::runtime_error("signing in as " + account + " did not reach the studio");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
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
