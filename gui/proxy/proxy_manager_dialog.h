#pragma once

#include "accounts/account_service.h"
#include "gui/widgets/prompt.h"

#include <QDialog>

#include <functional>
#include <set>
#include <string>
#include <vector>

class QPushButton;
class QTableWidget;

namespace orvane {

class JsonStore;
class ProxyTestWorker;

// The list of proxy profiles with their test state: add, edit, test and
// delete. Tests run on their own threads, any number at once; a test still
// running when the dialog closes finishes and stores its outcome.
class ProxyManagerDialog : public QDialog {
    Q_OBJECT
public:
    ProxyManagerDialog(AccountService& service, JsonStore& store, Prompt& prompt, QWidget* parent = nullptr);
    ~ProxyManagerDialog() override;

    void refresh();
    void add_proxy();
    void edit_proxy(const std::string& proxy_id);
    void test_proxy(const std::string& proxy_id);
    void test_finished(ProxyTestWorker* worker, const ProxyTestResult& result);
    void test_failed(ProxyTestWorker* worker, const QString& message);
    void delete_proxy(const std::string& proxy_id);

    // The row button of a proxy: 0 "编辑", 1 "检测", 2 "删除".
    QPushButton* row_button(const std::string& proxy_id, int which) const;
    void set_log(std::function<void(const QString&)> log) { log_ = std::move(log); }

    // The tests started here that have not reported back.
    std::vector<ProxyTestWorker*> test_workers;

    QPushButton* add_button = nullptr;
    QPushButton* done_button = nullptr;
    QTableWidget* proxy_table = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void fit_columns();
    void drop_worker(ProxyTestWorker* worker);
    void log(const QString& line);

    AccountService& service_;
    JsonStore& store_;
    Prompt& prompt_;
    std::function<void(const QString&)> log_;
    std::set<int> dragged_;
    bool fitting_ = false;
};

}  // namespace orvane
