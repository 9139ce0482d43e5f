/*
 * Runs proxy tests in threads of their own and turns the runner's callbacks into Qt signals. Both
 * worker classes enter themselves in one shared list when constructed and leave it when destroyed,
 * so that shutdown code can wait for all of them without knowing who started them.
 */
#include "gui/proxy/proxy_test_workers.h"

#include "accounts/proxy_test_runner.h"
#include "gui/widgets/text.h"

#include <QPointer>

#include <algorithm>
#include <vector>

namespace orvane {

namespace {

// Every live test worker; touched on the GUI thread only (construction,
// destruction and the waits all happen there).
std::vector<QThread*>& live_workers() {
    static std::vector<QThread*> workers;
    return workers;
}

void forget(QThread* worker) {
    auto& workers = live_workers();
    workers.erase(std::remove(workers.begin(), workers.end(), worker), workers.end());
}

}  // namespace

ProxyTestWorker::ProxyTestWorker(AccountService& service, ProxyEndpoint proxy, QObject* parent)
    : QThread(parent), service_(service), proxy_(std::move(proxy)) {
    live_workers().push_back(this);
}

ProxyTestWorker::~ProxyTestWorker() {
    // Must come first: `run` uses the members, and Qt does not allow a running QThread to be
    // destroyed. For a thread that has finished or never started it returns at once.
    wait();
    forget(this);
}

void ProxyTestWorker::run() {
    // The callbacks capture `this`, which stays valid because the destructor waits for `run` to
    // end.
    ProxyTestCallbacks callbacks;
    callbacks.succeeded = [this](const ProxyTestResult& result) { emit succeeded(result); };
    callbacks.failed = [this](const std::string& message) { emit failed(qs(message)); };
    run_proxy_test(service_, proxy_, callbacks);
}

ProxyAuthorizationTestWorker::ProxyAuthorizationTestWorker(AccountService& service, Account account, QObject* parent)
    : QThread(parent), service_(service), account_(std::move(account)) {
    live_workers().push_back(this);
}

ProxyAuthorizationTestWorker::~ProxyAuthorizationTestWorker() {
    wait();
    forget(this);
}

void ProxyAuthorizationTestWorker::run() {
    ProxyAuthorizationTestCallbacks callbacks;
    callbacks.succeeded = [this](const ProxyEndpoint& proxy) { emit succeeded(proxy); };
    callbacks.failed = [this](const std::string& message) { emit failed(qs(message)); };
    run_proxy_authorization_test(service_, account_, callbacks);
}

void wait_for_proxy_test_workers() {
    // A copy: waiting runs no events, but the list must not change under
    // the loop either way.
    const std::vector<QThread*> workers = live_workers();
    for (QThread* worker : workers) worker->wait();
}

int running_proxy_test_workers() {
    int running = 0;
    // The list also holds workers not yet started or finished but not yet deleted, so its size
    // would count too many.
    for (QThread* worker : live_workers())
        if (worker->isRunning()) ++running;
    return running;
}

void register_proxy_metatypes() {
    // Registered with the namespace, as the signals spell their parameter types.
    qRegisterMetaType<ProxyTestResult>("orvane::ProxyTestResult");
    qRegisterMetaType<ProxyEndpoint>("orvane::ProxyEndpoint");
}

}  // namespace orvane
