#pragma once

#include "accounts/account_service.h"

#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace orvane {

// The bodies of the proxy dialogs' background workers, without any window
// toolkit: a worker thread runs one of these and turns the callbacks into
// its own signals. Exactly one callback runs, on the calling thread; nothing
// escapes as an exception.
struct ProxyTestCallbacks {
    std::function<void(const ProxyTestResult&)> succeeded;
    std::function<void(const std::string& message)> failed;
};
void run_proxy_test(AccountService& service, const ProxyEndpoint& proxy, const ProxyTestCallbacks& callbacks);

// The settings page's proxy-service test for one account: the account's
// effective proxy is tested (authorized first when the service is on) and
// the stored record after the test is reported.
struct ProxyAuthorizationTestCallbacks {
    std::function<void(const ProxyEndpoint& stored)> succeeded;
    std::function<void(const std::string& message)> failed;
};
void run_proxy_authorization_test(AccountService& service, const Account& account,
                                  const ProxyAuthorizationTestCallbacks& callbacks);

// Several proxy tests at once, one thread per started test, as the proxy
// manager runs them. Callbacks run on the test's thread. The destructor
// waits for every test still running.
class ProxyTestBatch {
public:
    explicit ProxyTestBatch(AccountService& service) : service_(service) {}
    ~ProxyTestBatch() { wait(); }
    ProxyTestBatch(const ProxyTestBatch&) = delete;
    ProxyTestBatch& operator=(const ProxyTestBatch&) = delete;

    void start(const ProxyEndpoint& proxy, ProxyTestCallbacks callbacks);
    // Returns when no started test is running any more.
    void wait();
    int running() const;
    // The most tests that ran at the same moment.
    int peak_running() const;

private:
    AccountService& service_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::list<std::thread> threads_;
    int running_ = 0;
    int peak_ = 0;
};

}  // namespace orvane
