/*
 * Runs proxy tests and hands each outcome to a callback instead of letting the service's
 * exceptions reach the caller. The single test and the account test share one pattern: call the
 * service, turn whatever it throws into text for failed, or else call succeeded. The batch runs
 * the single test on one thread per start(); its mutex guards the thread list and both counters,
 * and wait() joins only once the running count is zero.
 */
#include "accounts/proxy_test_runner.h"

#include "common/app_error.h"

#include <exception>

namespace orvane {

namespace {

std::string message_of(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "代理检测出现未知错误。";
    }
}

}  // namespace

void run_proxy_test(AccountService& service, const ProxyEndpoint& proxy, const ProxyTestCallbacks& callbacks) {
    ProxyTestResult result;
    try {
        result = service.test_proxy(proxy);
    } catch (...) {
        std::string message = message_of(std::current_exception());
        if (callbacks.failed) callbacks.failed(message);
        return;
    }
    // Outside the try block, so failed cannot run after succeeded has been called.
    if (callbacks.succeeded) callbacks.succeeded(result);
}

void run_proxy_authorization_test(AccountService& service, const Account& account,
                                  const ProxyAuthorizationTestCallbacks& callbacks) {
    std::optional<ProxyEndpoint> stored;
    try {
        std::optional<ProxyEndpoint> proxy = service.proxy_for(account);
        if (!proxy) throw AppError("代理授权服务没有为该TikTok账号返回代理IP。");
        service.test_proxy(*proxy);
        // The copy fetched above predates the test, so the record is read again to report what the
        // test left behind.
        stored = service.proxy_for(account);
        if (!stored) throw AppError("代理检测完成后没有读取到保存结果。");
    } catch (...) {
        std::string message = message_of(std::current_exception());
        if (callbacks.failed) callbacks.failed(message);
        return;
    }
    if (callbacks.succeeded) callbacks.succeeded(*stored);
}

void ProxyTestBatch::start(const ProxyEndpoint& proxy, ProxyTestCallbacks callbacks) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted before the thread exists, so a wait() right after start() cannot see zero.
    ++running_;
    peak_ = std::max(peak_, running_);
    threads_.emplace_back([this, proxy, callbacks = std::move(callbacks)] {
        run_proxy_test(service_, proxy, callbacks);
        std::lock_guard<std::mutex> done(mutex_);
        --running_;
        idle_.notify_all();
    });
}

void ProxyTestBatch::wait() {
    std::list<std::thread> finished;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return running_ == 0; });
        // Joined without the lock, so start() and running() are not held up meanwhile.
        finished.swap(threads_);
    }
    for (std::thread& t : finished)
        if (t.joinable()) t.join();
}

int ProxyTestBatch::running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

int ProxyTestBatch::peak_running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
}

}  // namespace orvane
