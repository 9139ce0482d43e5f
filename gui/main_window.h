#pragma once

#include "accounts/account_actions.h"
#include "gui/widgets/prompt.h"
#include "store/records.h"

#include <QMainWindow>
#include <QRect>
#include <QString>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QThread;
class QTimer;
class QVBoxLayout;

namespace orvane {

class AccountService;
class AccountsPage;
class JsonStore;
class TaskService;

struct MainWindowOptions {
    // The installation directory; the running executable's folder when empty.
    std::filesystem::path app_dir;
    // The configuration store; opened on assets/config.json when null.
    JsonStore* store = nullptr;
    // Message boxes and modal dialogs; the real ones when null.
    Prompt* prompt = nullptr;
    // Quit the event loop when the window closes.
    bool quit_on_close = true;
    // The screen area the window must fit; the screen's available area when
    // empty.
    QRect available_area;
};

inline constexpr const char* PAGE_NAMES[] = {"运行总览", "账号中心", "发布任务", "发布记录", "系统设置"};
inline constexpr int PAGE_COUNT = 5;
inline constexpr int MINIMUM_WIDTH = 1280;
inline constexpr int MINIMUM_HEIGHT = 760;

// The program's only top-level window: sidebar navigation, top bar and the
// stack of five pages. It owns the services and forwards to them.
class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(MainWindowOptions options = {});
    ~MainWindow() override;

    // A new empty page and its vertical layout (margins 0, 14, 0, 0).
    std::pair<QWidget*, QVBoxLayout*> page_container();
    void switch_page(int index);
    int current_page() const;
    void refresh_dashboard();
    void append_log(const QString& message);
    // Keeps the window inside `area` (the screen's available area when
    // empty), lowering the minimum size on a screen smaller than it.
    void fit_into(QRect area = {});

    void refresh_accounts();
    std::vector<Account> selected_accounts() const;

    // Pages built by other parts of the window; no-ops until they exist.
    void refresh_task_page();
    void refresh_publish_records();
    void poll_account_workers();
    void preflight();
    void open_task_wizard();

    const std::filesystem::path& app_dir() const { return app_dir_; }
    Prompt& prompt() const { return *prompt_; }

    // Members in the order the window creates them.
    JsonStore* store = nullptr;
    std::vector<QThread*> ai_test_workers;
    // Null when it could not be set up (its error is in the run log); the
    // account operations are then unavailable.
    std::unique_ptr<AccountService> account_service;
    std::unique_ptr<TaskService> task_service;
    QThread* update_check_worker = nullptr;
    QThread* update_download_worker = nullptr;
    QThread* proxy_authorization_worker = nullptr;
    bool update_manual_check = false;

    // Frame widgets.
    QFrame* sidebar = nullptr;
    std::vector<QPushButton*> nav_buttons;
    QLabel* page_title = nullptr;
    QPushButton* preflight_button = nullptr;
    QPushButton* new_task_button = nullptr;
    QStackedWidget* page_stack = nullptr;
    QTimer* worker_poll_timer = nullptr;

    // Dashboard.
    QLabel* published_today_value = nullptr;
    QLabel* running_accounts_value = nullptr;
    QLabel* queued_value = nullptr;
    QLabel* success_rate_value = nullptr;
    QTableWidget* dashboard_table = nullptr;
    QPushButton* dashboard_new_task_button = nullptr;

    AccountsPage* accounts_page = nullptr;

    // Filled by the settings and tasks pages when they exist.
    QPlainTextEdit* settings_log_view = nullptr;
    QPlainTextEdit* task_log_view = nullptr;
    QCheckBox* headless_check = nullptr;

signals:
    // Emitted after each refresh: "dashboard", "accounts", "tasks", "records".
    void refreshed(const QString& what);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setup_ui();
    QWidget* build_dashboard();
    QWidget* build_accounts();
    QWidget* build_tasks();
    QWidget* build_records();
    QWidget* build_settings();
    AccountActions account_actions();
    void stop_background_thread(QThread*& thread);
    void shutdown_run_queue();

    std::filesystem::path app_dir_;
    std::unique_ptr<JsonStore> owned_store_;
    Prompt* prompt_ = nullptr;
    bool quit_on_close_ = true;
    bool closed_ = false;
    bool fitted_after_show_ = false;
    QRect available_area_;
    std::string service_error_;
};

}  // namespace orvane
