#pragma once

#include "common/json.h"
#include "net/cdp_client.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace orvane::testing {

// A browser context of its own (cookies, storage, cache, tabs) inside a
// shared browser: what a fresh browser would give a test, without starting
// one. Disposed, tabs and all, when the object goes away or the connection
// that made it ends.
class BrowserContext {
public:
    BrowserContext(std::shared_ptr<CdpBrowser> browser, Millis timeout) : browser_(std::move(browser)) {
        Json reply = browser_->call("Target.createBrowserContext", {{"disposeOnDetach", true}}, timeout);
        id_ = json_text(reply, "browserContextId");
        if (id_.empty()) throw std::runtime_error("the browser made no browser context");
    }
    ~BrowserContext() {
        try {
            if (browser_->alive())
                browser_->call("Target.disposeBrowserContext", {{"browserContextId", id_}}, Millis(5000));
        } catch (...) {
        }
    }
    BrowserContext(const BrowserContext&) = delete;
    BrowserContext& operator=(const BrowserContext&) = delete;

    const std::string& id() const { return id_; }

    // A tab of this context at url (about:blank when empty).
    std::shared_ptr<CdpPage> new_tab(const std::string& url, Millis timeout) {
        Json reply = browser_->call("Target.createTarget",
                                    {{"url", url.empty() ? std::string("about:blank") : url}, {"browserContextId", id_}},
                                    timeout);
        std::string target = json_text(reply, "targetId");
        if (target.empty()) throw std::runtime_error("the browser opened no tab in the context");
        return browser_->page(target, timeout);
    }

private:
    std::shared_ptr<CdpBrowser> browser_;
    std::string id_;
};

}  // namespace orvane::testing
