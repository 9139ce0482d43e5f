#pragma once

#include "accounts/account_service.h"
#include "store/records.h"

#include <QMetaType>
#include <QString>
#include <QThread>

Q_DECLARE_METATYPE(orvane::ProxyTestResult)
Q_DECLARE_METATYPE(orvane::ProxyEndpoint)

namespace orvane {

// The proxy manager's test of one proxy off the GUI thread. Exactly one of
// the two signals comes, queued to the receivers, before `finished`.
class ProxyTestWorker : public QThread {
    Q_OBJECT
public:
    // The service must outlive the thread (wait_for_proxy_test_workers).
    ProxyTestWorker(AccountService& service, ProxyEndpoint proxy, QObject* parent = nullptr);
    ~ProxyTestWorker() override;
    const ProxyEndpoint& proxy() const { return proxy_; }

signals:
    void succeeded(const orvane::ProxyTestResult& result);
    void failed(const QString& message);

protected:
    void run() override;

private:
    AccountService& service_;
    ProxyEndpoint proxy_;
};

// The settings page's test of the proxy authorization service for one
// account: its effective proxy, authorized and tested; `succeeded` carries
// the stored record after the test.
class ProxyAuthorizationTestWorker : public QThread {
    Q_OBJECT
public:
    ProxyAuthorizationTestWorker(AccountService& service, Account account, QObject* parent = nullptr);
    ~ProxyAuthorizationTestWorker() override;

signals:
    void succeeded(const orvane::ProxyEndpoint& proxy);
    void failed(const QString& message);

protected:
    void run() override;

private:
    AccountService& service_;
    Account account_;
};

// A test cannot be interrupted once it runs (its requests and Chrome end by
// their own time-outs). Whoever destroys the account service first waits
// here for every test worker still running, wherever it was started.
void wait_for_proxy_test_workers();
int running_proxy_test_workers();

void register_proxy_metatypes();

}  // namespace orvane
