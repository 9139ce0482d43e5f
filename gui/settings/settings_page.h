#pragma once

#include "ai_copy/ai_copy_client.h"
#include "store/records.h"
#include "gui/widgets/prompt.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <filesystem>
#include <string>
#include <vector>

class QCheckBox;
class QThread;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace orvane {

class AccountService;
class JsonStore;

// Why a control waits: the parts of the program it needs are not built yet.
inline constexpr const char* PROXY_TEST_PENDING_TIP = "账号服务未能启动：暂不能从这里测试白名单，设置可以先保存。";

class AiConfigTestWorker;

// The fifth page, "系统设置": run options the run queue reads, the proxy
// authorization service, the AI caption providers, the start and stop of
// publishing, the update controls and the run log. It reads the store once
// when built and writes it only when the operator saves.
class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // `test_workers` is the window's list of running AI connection tests.
    SettingsPage(JsonStore& store, Prompt& prompt, std::vector<QThread*>& test_workers, QWidget* parent = nullptr);
    // Running connection tests are asked to stop; their threads end soon
    // after and no result is shown.
    ~SettingsPage() override;

    // A CA trusted instead of the system's by the AI connection tests
    // (a local service); the system's when empty.
    void set_ai_trusted_ca_file(std::filesystem::path ca_file) { ai_ca_file_ = std::move(ca_file); }

    // The three provider records from the table as it is now.
    std::vector<AiCopyConfig> collect_ai_copy_configs() const;
    // Validates the enabled records and stores all three; false (with a
    // warning) when one is invalid, and then nothing is stored.
    bool save_ai_copy_settings(bool show_message);
    // The connection test of one row with its current values, saved or not.
    void test_ai_config(int row);

    // Stores the proxy service settings; false (with a warning) when the
    // store refuses them.
    bool save_proxy_service_settings(bool show_message);

    // The live test of the proxy authorization service runs through
    // `service`; `running_test` is the window's slot for the one test that
    // may run (the window's close waits for it). Without a service the test
    // button stays disabled.
    void set_proxy_test_service(AccountService* service, QThread** running_test);
    // Saves, picks the first account behind a managed proxy and tests that
    // proxy off the GUI thread; a second press while one runs only says so.
    void test_proxy_service_settings();
    void proxy_service_test_succeeded(const ProxyEndpoint& proxy);
    void proxy_service_test_failed(const QString& message);

    // The hosts account browsers reach around their proxy, one a line as
    // typed now; blank lines dropped, repeats kept once.
    std::vector<std::string> collect_proxy_bypass_hosts() const;
    // Checks every line and stores the list (an empty one included); false,
    // with a warning naming the line and what is wrong, when one is not a
    // host pattern or would send the creator center around the proxy, and
    // then nothing is stored.
    bool save_proxy_bypass_hosts(bool show_message);

    // One row of the provider table.
    struct AiConfigControls {
        QCheckBox* enabled = nullptr;
        QLineEdit* api_url = nullptr;
        QLineEdit* api_key = nullptr;
        QLineEdit* model = nullptr;
        QPushButton* test_button = nullptr;
    };

    QSpinBox* worker_spin = nullptr;
    QCheckBox* headless_check = nullptr;
    QCheckBox* dry_run_check = nullptr;
    QCheckBox* rehearsal_check = nullptr;

    QCheckBox* proxy_service_enabled_check = nullptr;
    QLineEdit* proxy_service_url_edit = nullptr;
    QLabel* proxy_service_status_label = nullptr;
    QPushButton* save_proxy_service_button = nullptr;
    QPushButton* test_proxy_service_button = nullptr;

    QPlainTextEdit* proxy_bypass_edit = nullptr;
    QLabel* proxy_bypass_note = nullptr;
    QLabel* proxy_bypass_status_label = nullptr;
    QPushButton* save_proxy_bypass_button = nullptr;
    QPushButton* restore_proxy_bypass_button = nullptr;

    QTableWidget* ai_config_table = nullptr;
    std::vector<AiConfigControls> ai_config_controls;
    QPushButton* save_ai_button = nullptr;

    QPushButton* start_publish_button = nullptr;
    QPushButton* stop_tasks_button = nullptr;

    QLabel* update_status_label = nullptr;
    QPushButton* check_update_button = nullptr;

    QPlainTextEdit* log = nullptr;

signals:
    void check_update_requested();
    void start_publish_requested();
    void stop_all_tasks_requested();
    // After the proxy service settings were stored: cached service results
    // of the account service no longer hold.
    void proxy_service_saved();
    // After a new bypass list was stored: browsers started from now on use it.
    void proxy_bypass_hosts_saved(const QStringList& hosts);
    // The operator turned rehearsal mode on or off; the window decides
    // whether it may change now and sets the box back when not.
    void rehearsal_mode_toggled(bool on);

private:
    QWidget* build_run_options();
    QWidget* build_proxy_service();
    QWidget* build_proxy_bypass();
    QWidget* build_ai_copy();
    QWidget* build_run_buttons();
    QWidget* build_update();

    void ai_test_finished(QPushButton* button, AiConfigTestWorker* worker);

    JsonStore& store_;
    Prompt& prompt_;
    AccountService* proxy_test_service_ = nullptr;
    QThread** proxy_test_ = nullptr;
    std::vector<QThread*>& test_workers_;
    std::filesystem::path ai_ca_file_;
};

}  // namespace orvane
