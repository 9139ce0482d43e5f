#pragma once

#include "accounts/account_actions.h"
#include "gui/widgets/prompt.h"
#include "publishing/task_run_queue.h"
#include "store/records.h"
#include "update_core/update_client.h"

#include <QMainWindow>
#include <QRect>
#include <QString>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QCheckBox;
class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QTableWidget;
class QThread;
class QTimer;
class QVBoxLayout;

namespace orvane {

class AccountService;
class AccountsPage;
class JsonStore;
class PublishRecordStore;
class RecordsPage;
class RunMonitorView;
class SettingsPage;
class StudioSandbox;
class TaskService;
class TasksPage;

// The automatic update check waits this long after the window was created,
// so that it never competes with the start.
inline constexpr int AUTO_UPDATE_CHECK_DELAY_MS = 3500;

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
    // Delay of the automatic update check after the window was created.
    int update_check_delay_ms = AUTO_UPDATE_CHECK_DELAY_MS;
    // A certificate authority the update client trusts instead of the
    // system's (a private update host); the system's when empty.
    std::filesystem::path update_trusted_ca_file;
    // The same for the AI providers' connection tests.
    std::filesystem::path ai_trusted_ca_file;
    // Starts the account workers; worker processes of the running
    // executable when null.
    WorkerLauncher* worker_launcher = nullptr;
};

inline constexpr const char* PAGE_NAMES[] = {"运行总览", "账号中心", "发布任务", "发布记录", "系统设置"};
inline constexpr int PAGE_COUNT = 5;
inline constexpr int RECORDS_PAGE_INDEX = 3;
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
    // The poll's redraw of the records page: read off the GUI thread, drawn
    // when the read ends (then refreshed("records")).
    void request_publish_records_refresh();
    // The task pool of one sheet (from the tasks page), retrying through the
    // records page.
    void open_task_pool(const std::string& path);
    // The task wizard's entry; the buttons that call it stay disabled until
    // the wizard fills it in (and the tasks page's hook with it).
    void open_task_wizard();

    // The run queue's operations, forwarded; no-ops without the queue (the
    // account service could not be set up).
    void poll_account_workers();
    void preflight();
    // The wizard in edit mode for one task sheet (its batch entry and
    // settings record from the store); true when the edit was saved.
    bool open_task_wizard_for(const std::string& sheet_path);
    // Marks a (sheet, account) pair's run state; the run queue keeps them.
    void set_task_run_state(const std::string& task_file, const std::string& account_name, const std::string& state);
    void start_publish();
    void stop_all_tasks();
    void execute_task_file(const std::string& path);
    void pause_task(const std::string& path);
    void resume_task(const std::string& path);
    void stop_task(const std::string& path);
    bool enqueue_account_task(const std::string& path, const Account& account, bool headless, bool dry_run,
                              const std::string& logical_task_id = {}, std::optional<int> turn_size = std::nullopt,
                              const std::optional<TaskRows>& rows = std::nullopt,
                              const std::optional<std::vector<long long>>& retry_row_indices = std::nullopt);
    // Whether any account task is running or queued.
    bool has_active_account_tasks() const;
    // The (sheet, account) pairs running or waiting in the queue.
    std::size_t active_pair_count() const;
    // The run queue's sheet reads: `work` on a thread of its own under a
    // busy cursor, `then` afterwards on the window's thread, dropped once
    // the window has closed. The window's destruction waits for the reads.
    void run_sheet_read(std::function<void()> work, std::function<void()> then);
    int sheet_reads_active() const { return static_cast<int>(sheet_reads_.size()); }

    bool save_proxy_service_settings(bool show_message);

    // ---- rehearsal mode (gui/tasks/main_window_rehearsal.cpp) -----------------
    // Starts or stops the local studio and points the queue at it; refused
    // (false, the settings box set back) while tasks run or when the studio
    // cannot start. `remember`: the choice is stored in the configuration.
    bool set_rehearsal_mode(bool on, bool remember = true);
    bool rehearsal_mode() const { return rehearsal_sandbox != nullptr; }

    // ---- updates (gui/update/main_window_update.cpp) -------------------------
    void start_update_check(bool manual);
    void update_check_finished(const std::optional<UpdateRelease>& release);
    void update_check_failed(const QString& message);
    void download_update_release(const UpdateRelease& release);
    void update_download_progress(qint64 received, qint64 total);
    void update_download_finished(const QString& package_path);
    void update_download_failed(const QString& message);
    // Starts the updater on the package and closes the window; throws
    // UpdateError (or the system's reason) when the updater cannot start.
    void launch_update_helper(const QString& package_path);

    // Whether the window's shut-down has run.
    bool is_closed() const { return closed_; }

    const std::filesystem::path& app_dir() const { return app_dir_; }
    Prompt& prompt() const { return *prompt_; }

    // Members in the order the window creates them.
    JsonStore* store = nullptr;
    std::vector<QThread*> ai_test_workers;
    // Null when it could not be set up (its error is in the run log); the
    // account operations are then unavailable.
    std::unique_ptr<AccountService> account_service;
    std::unique_ptr<TaskService> task_service;
    // Null when assets/publish_records.db cannot be opened (its error is in
    // the run log); the records page then stays empty.
    std::unique_ptr<PublishRecordStore> publish_record_store;
    // Rehearsal mode: the local creator studio the workers publish to, and
    // the rehearsal's own records. Declared before the queue, so that they
    // outlive its workers.
    std::unique_ptr<StudioSandbox> rehearsal_sandbox;
    std::unique_ptr<PublishRecordStore> rehearsal_record_store;
    // The run queue and what it runs on; the queue is null without the
    // account service.
    std::unique_ptr<WorkerLauncher> owned_worker_launcher;
    std::unique_ptr<TaskRunHost> run_host;
    std::unique_ptr<TaskRunQueue> run_queue;
    // Null when assets/update_config.json cannot be read (its error is in
    // the run log); the update controls are then unavailable.
    std::unique_ptr<IncrementalUpdateClient> update_client;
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
    // Shown while rehearsal mode is on: the figures are the rehearsal's.
    QLabel* dashboard_rehearsal_banner = nullptr;
    QLabel* queued_value = nullptr;
    QLabel* success_rate_value = nullptr;
    QTableWidget* dashboard_table = nullptr;
    // The compact live view of the run; null without the run queue.
    RunMonitorView* dashboard_monitor = nullptr;
    // The short notice over the pages (every queued pair has ended).
    QLabel* notice_label = nullptr;
    void show_notice(const QString& text);
    QPushButton* dashboard_new_task_button = nullptr;
    QLabel* dashboard_banner_label = nullptr;
    QLabel* dashboard_subtitle_label = nullptr;
    // Shown until the installation has a signed-in account and a task.
    QFrame* first_start_card = nullptr;
    std::array<QLabel*, 3> first_start_texts{};
    std::array<QPushButton*, 3> first_start_buttons{};

    AccountsPage* accounts_page = nullptr;
    RecordsPage* records_page = nullptr;
    TasksPage* tasks_page = nullptr;

    // The settings page and the controls other parts read.
    SettingsPage* settings_page = nullptr;
    QSpinBox* worker_spin = nullptr;
    QCheckBox* headless_check = nullptr;
    QCheckBox* dry_run_check = nullptr;
    QLabel* update_status_label = nullptr;
    QPushButton* check_update_button = nullptr;
    QPlainTextEdit* settings_log_view = nullptr;
    // Filled by the tasks page when it exists.
    QPlainTextEdit* task_log_view = nullptr;

signals:
    // Emitted after each refresh: "dashboard", "accounts", "tasks", "records".
    void refreshed(const QString& what);

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void setup_ui();
    QWidget* build_dashboard();
    QWidget* build_first_start_guide();
    QWidget* build_accounts();
    QWidget* build_tasks();
    QWidget* build_records();
    QWidget* build_settings();
    AccountActions account_actions();
    void stop_background_thread(QThread*& thread);
    void refresh_update_button();
    void shutdown_run_queue();
    void show_rehearsal_state();
    bool run_task_wizard(const std::optional<std::string>& sheet_path);
    void sheet_read_done(int id, const std::function<void()>& then);

    std::filesystem::path app_dir_;
    std::unique_ptr<JsonStore> owned_store_;
    Prompt* prompt_ = nullptr;
    bool quit_on_close_ = true;
    std::filesystem::path ai_trusted_ca_file_;
    bool closed_ = false;
    bool fitted_after_show_ = false;
    QRect available_area_;
    std::string service_error_;
    std::string update_client_error_;
    std::string publish_records_error_;
    // A release question is open: another check would stack a second one.
    bool update_offer_open_ = false;
    // Sheet reads still running (or whose result is on its way), by id.
    std::map<int, std::thread> sheet_reads_;
    int last_sheet_read_ = 0;
};

}  // namespace orvane
