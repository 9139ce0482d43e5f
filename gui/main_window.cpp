#include "gui/main_window.h"
#include "common/app_error.h"

#include "accounts/account_service.h"
#include "gui/accounts/accounts_page.h"
#include "gui/records/records_page.h"
#include "gui/records/task_pool_dialog.h"
#include "gui/proxy/proxy_manager_dialog.h"
#include "gui/proxy/proxy_test_workers.h"
#include "gui/settings/settings_page.h"
#include "gui/tasks/run_monitor_view.h"
#include "gui/tasks/tasks_page.h"
#include "gui/update/update_workers.h"
#include "browser/browser_launcher.h"
#include "publishing/dashboard_model.h"
#include "publishing/publish_records.h"
#include "sandbox/studio_sandbox.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/text.h"
#include "gui/widgets/ui_signals.h"
#include "gui/widgets/widgets.h"
#include "common/app_info.h"
#include "common/text.h"
#include "platform/process.h"
#include "store/json_store.h"
#include "store/run_log.h"
#include "store/store_settings.h"
#include "tasks/task_service.h"
#include "gui/wizard/publish_task_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QStyle>
#include <QTableWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace orvane {

namespace {

QPushButton* unavailable(QPushButton* button, const QString& why) {
    button->setEnabled(false);
    button->setToolTip(why);
    return button;
}

// What the run queue asks of the window: its log, its pages, its boxes and
// the settings page's run controls.
class WindowRunHost : public TaskRunHost {
public:
    explicit WindowRunHost(MainWindow& window) : w_(window) {}
    void append_log(const std::string& message) override { w_.append_log(qs(message)); }
    void refresh_task_page() override { w_.refresh_task_page(); }
    // The records page is redrawn for progress only while it is shown;
    // showing it redraws it anyway.
    void refresh_publish_records() override {
        if (w_.current_page() == RECORDS_PAGE_INDEX) w_.request_publish_records_refresh();
    }
    void refresh_dashboard() override { w_.refresh_dashboard(); }
    void refresh_accounts() override { w_.refresh_accounts(); }
    void show_accounts_page() override { w_.switch_page(1); }
    void information(const std::string& title, const std::string& text) override {
        w_.prompt().information(&w_, qs(title), qs(text));
    }
    void warning(const std::string& title, const std::string& text) override {
        w_.prompt().warning(&w_, qs(title), qs(text));
    }
    void critical(const std::string& title, const std::string& text) override {
        w_.prompt().critical(&w_, qs(title), qs(text));
    }
    bool question(const std::string& title, const std::string& text) override {
        return w_.prompt().question(&w_, qs(title), qs(text), DefaultAnswer::No);
    }
    RunOptions run_options() override {
        RunOptions options;
        if (w_.worker_spin) options.max_workers = w_.worker_spin->value();
        if (w_.headless_check) options.headless = w_.headless_check->isChecked();
        if (w_.dry_run_check) options.dry_run = w_.dry_run_check->isChecked();
        return options;
    }
    std::vector<Account> selected_accounts() override { return w_.selected_accounts(); }
    void run_blocking(std::vector<std::function<void()>> jobs, const std::string& text) override {
        const QString shown = qs(text);
        run_in_background(&w_, std::move(jobs), [shown](int, int) { return shown; });
    }
    std::vector<LoginCheck> check_logins(const std::vector<LoginCheckRequest>& requests) override {
        std::vector<LoginCheck> checks(requests.size());
        AccountService* service = w_.account_service.get();
        std::vector<std::function<void()>> jobs;
        for (size_t i = 0; i < requests.size(); ++i)
            jobs.push_back([service, &requests, &checks, i] { checks[i] = run_login_check(*service, requests[i]); });
        // One account after another, in stored order, as the operator reads them.
        const std::vector<std::string> failures = run_in_background(
            &w_, std::move(jobs),
            [](int done, int total) { return QStringLiteral("正在检测账号登录 %1 / %2").arg(done).arg(total); }, 1);
        (void)failures;
        for (size_t i = 0; i < requests.size(); ++i)
            if (checks[i].name.empty()) checks[i] = {requests[i].account.name, false, "检测未完成"};
        return checks;
    }
    void read_in_background(std::function<void()> work, std::function<void()> then) override {
        w_.run_sheet_read(std::move(work), std::move(then));
    }
    void all_pairs_ended(const std::string& notice) override { w_.show_notice(qs(notice)); }

private:
    MainWindow& w_;
};

}  // namespace

MainWindow::MainWindow(MainWindowOptions options)
    : app_dir_(options.app_dir.empty() ? orvane::app_dir() : options.app_dir),
      prompt_(options.prompt ? options.prompt : &default_prompt()),
      quit_on_close_(options.quit_on_close),
      ai_trusted_ca_file_(options.ai_trusted_ca_file) {
    register_gui_metatypes();
    register_update_metatypes();
    register_proxy_metatypes();
    store = options.store;
    if (!store) {
        owned_store_ = std::make_unique<JsonStore>(config_file(app_dir_));
        store = owned_store_.get();
    }
    try {
        account_service = std::make_unique<AccountService>(app_dir_, *store);
    } catch (const std::exception& error) {
        // For example more accounts than debugging ports: the window still
        // opens and shows the accounts, but cannot drive their browsers.
        service_error_ = operator_message(error);
    }
    task_service = std::make_unique<TaskService>(app_dir_);
    try {
        publish_record_store = std::make_unique<PublishRecordStore>(publish_records_db(app_dir_));
    } catch (const std::exception& error) {
        publish_records_error_ = operator_message(error);
    }
    if (publish_record_store) {
        // No worker of this window runs yet: leftovers of killed ones and
        // pictures past the disk limit go now.
        try {
            const long long limit_mb =
                store_setting_value(store->settings(), SETTING_FAILURE_SCREENSHOT_LIMIT_MB).get<long long>();
            publish_record_store->tidy_failure_pictures(static_cast<unsigned long long>(limit_mb) * 1024 * 1024);
        } catch (const std::exception&) {
            // A locked database this once: the next start tidies up.
        }
    }
    if (account_service) {
        WorkerLauncher* launcher = options.worker_launcher;
        if (!launcher) {
            owned_worker_launcher = std::make_unique<ProcessWorkerLauncher>(current_executable_path());
            launcher = owned_worker_launcher.get();
        }
        run_host = std::make_unique<WindowRunHost>(*this);
        run_queue = std::make_unique<TaskRunQueue>(app_dir_, *store, *account_service, *task_service, *launcher,
                                                   *run_host);
    }
    try {
        update_client = std::make_unique<IncrementalUpdateClient>(update_config_file(app_dir_), APP_VERSION,
                                                                  APP_VERSION_CODE);
        if (!options.update_trusted_ca_file.empty()) update_client->set_trusted_ca_file(options.update_trusted_ca_file);
    } catch (const std::exception& error) {
        // A hand-edited settings file that cannot be read must not keep the
        // operator from working: the window opens without updates.
        update_client_error_ = operator_message(error);
    }

    setWindowTitle(qs(app_window_title()));
    setWindowIcon(QIcon(QString::fromStdString(path_text(orvane::app_icon(app_dir_)))));
    resize(1740, 980);
    setMinimumSize(MINIMUM_WIDTH, MINIMUM_HEIGHT);
    setup_ui();
    available_area_ = options.available_area;
    fit_into(available_area_);

    worker_poll_timer = new QTimer(this);
    worker_poll_timer->setInterval(250);
    connect(worker_poll_timer, &QTimer::timeout, this, &MainWindow::poll_account_workers);
    worker_poll_timer->start();

    refresh_accounts();
    if (!service_error_.empty()) append_log(QStringLiteral("账号服务未能启动：") + qs(service_error_));
    if (!update_client_error_.empty()) append_log(qs(update_client_error_));
    if (!publish_records_error_.empty()) append_log(QStringLiteral("发布记录库未能打开：") + qs(publish_records_error_));

    // Rehearsal mode stays on across restarts until the operator turns it off.
    if (store_setting_value(store->settings(), SETTING_REHEARSAL_MODE).get<bool>()) set_rehearsal_mode(true, false);
    show_rehearsal_state();

    if (update_client && update_client->auto_check()) {
        QTimer::singleShot(std::max(0, options.update_check_delay_ms), this, [this] {
            if (!closed_) start_update_check(false);
        });
    }
}

MainWindow::~MainWindow() {
    // A window destroyed without being closed still ends its update threads,
    // which use the update client.
    stop_background_thread(update_check_worker);
    stop_background_thread(update_download_worker);
    stop_background_thread(proxy_authorization_worker);
    // Tests started in the proxy manager use the account service until they
    // end by their own time-outs.
    wait_for_proxy_test_workers();
    // A sheet read in flight only reads: it is waited for, and its result,
    // posted to this window, goes with the window.
    const bool reading = !sheet_reads_.empty();
    // Joining is required: destroying a std::thread that is still joinable ends the program.
    // sheet_read_done() no longer runs for these reads, so the map and the cursor are tidied up
    // here.
    for (auto& [id, thread] : sheet_reads_)
        if (thread.joinable()) thread.join();
    sheet_reads_.clear();
    // The busy cursor is set once for any number of overlapping reads, so it is taken back once.
    if (reading) QGuiApplication::restoreOverrideCursor();
    // The pages (and a re-read thread a page may wait for) use the services;
    // they go first, the services after them.
    accounts_page = nullptr;
    // Cleared before the pages are deleted, so that a refresh triggered during the teardown finds
    // no page instead of a dying one.
    records_page = nullptr;
    // takeCentralWidget() passes ownership to the caller, hence the delete. Left to Qt, the pages
    // would go in the base class destructor, which runs after the members, and so after the
    // services the pages point to.
    delete takeCentralWidget();
}

// Bundles what the accounts page may ask of the services into callbacks. Without an account
// service only the closing of a profile's Chrome is set and the others stay empty. The callbacks
// hold a plain service pointer, which stays valid because the destructor deletes the pages first.
AccountActions MainWindow::account_actions() {
    AccountActions actions;
    actions.close_profile_chrome = [](const std::string& profile_dir) { BrowserLauncher::_close_profile_chrome(profile_dir); };
    AccountService* service = account_service.get();
    if (!service) return actions;
    actions.create_and_launch = [service](const std::string& group, const std::string& label) {
        return service->create_and_launch(group, label);
    };
    actions.confirm_login = [service](const Account& account) { return service->confirm_login(account); };
    actions.reread_account_from_current_page = [service](const Account& account) {
        return service->reread_account_from_current_page(account);
    };
    actions.open_visual = [service](const Account& account) { service->open_visual(account); };
    actions.delete_account = [service](const Account& account) { service->delete_account(account); };
    actions.import_legacy_accounts = [service](const std::string& path) {
        return service->import_legacy_accounts(path);
    };
    // The dialog lives on the stack and is run to its end by the prompt, so nothing of it remains
    // afterwards.
    actions.open_proxy_manager = [this, service] {
        ProxyManagerDialog dialog(*service, *store, *prompt_, this);
        dialog.set_log([this](const QString& line) { append_log(line); });
        prompt_->exec_dialog(&dialog);
    };
    return actions;
}

// Shrinks the window to the given area, or to its screen's usable area when none is given, and
// does not enlarge it. With an area of 1366 x 728 and a frame that adds 16 x 39, the room is 1350
// x 689, and the initial 1740 x 980 window is cut down to that.
void MainWindow::fit_into(QRect area) {
    if (area.isEmpty()) {
        const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        area = screen->availableGeometry();
    }
    // A screen smaller than the laid-out minimum gets a window that fits
    // it: the pages shrink their tables, the pager stays in view.
    const int frame_height = isVisible() ? frameGeometry().height() - height() : 0;
    // A window that is not shown yet has no known frame and counts as 0 here; showEvent() calls
    // again once the frame can be measured.
    const int frame_width = isVisible() ? frameGeometry().width() - width() : 0;
    const QSize room(area.width() - frame_width, area.height() - frame_height);
    const QSize least(std::min(MINIMUM_WIDTH, room.width()), std::min(MINIMUM_HEIGHT, room.height()));
    // The minimum has to come down before the resize, because Qt does not let a widget become
    // smaller than its minimum size.
    setMinimumSize(least);
    if (width() > room.width() || height() > room.height()) {
        resize(std::min(width(), room.width()), std::min(height(), room.height()));
        move(area.topLeft());
    }
}

// The page is created without a parent; page_stack takes ownership when setup_ui() adds it.
std::pair<QWidget*, QVBoxLayout*> MainWindow::page_container() {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 14, 0, 0);
    return {page, layout};
}

void MainWindow::setup_ui() {
    auto* root = new QWidget(this);
    root->setObjectName(QStringLiteral("root"));
    auto* root_layout = new QHBoxLayout(root);
    root_layout->setContentsMargins(0, 0, 0, 0);
    root_layout->setSpacing(0);
    setCentralWidget(root);

    sidebar = new QFrame(root);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setFixedWidth(290);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(12, 10, 12, 16);
    auto* brand = new BrandImageLabel(qs(path_text(orvane::brand_image(app_dir_))), QString::fromUtf8(APP_NAME), sidebar);
    brand->setAccessibleName(QStringLiteral("品牌图"));
    brand->setFixedSize(260, 84);
    side->addWidget(brand);
    for (int i = 0; i < PAGE_COUNT; ++i) {
        auto* button = new QPushButton(QString::fromUtf8(PAGE_NAMES[i]), sidebar);
        button->setObjectName(QStringLiteral("nav"));
        button->setCheckable(true);
        button->setAccessibleName(button->text());
        // Through `toggled`, so that the accessibility toggle action (which
        // only toggles) switches the page as a click does. Clicking the
        // current page's entry unchecks it: check it again and refresh.
        connect(button, &QPushButton::toggled, this, [this, i](bool on) {
            if (on && current_page() != i) {
                switch_page(i);
            } else if (!on && current_page() == i) {
                switch_page(i);
            }
        });
        side->addWidget(button);
        nav_buttons.push_back(button);
    }
    side->addStretch();
    auto* version = new QLabel(QStringLiteral("服务就绪\n") + QString::fromUtf8(APP_VERSION), sidebar);
    version->setStyleSheet(QStringLiteral("color: #687186; padding: 12px;"));
    side->addWidget(version);
    root_layout->addWidget(sidebar);

    auto* content = new QWidget(root);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 18, 24, 24);
    auto* topbar = new QFrame(content);
    topbar->setObjectName(QStringLiteral("topbar"));
    auto* top = new QHBoxLayout(topbar);
    page_title = named_label(QString::fromUtf8(PAGE_NAMES[0]), "title");
    top->addWidget(page_title);
    top->addStretch();
    preflight_button = new QPushButton(QStringLiteral("运行前检测"), topbar);
    if (!run_queue) unavailable(preflight_button, QStringLiteral("账号服务未能启动，无法检测"));
    connect(preflight_button, &QPushButton::clicked, this, &MainWindow::preflight);
    new_task_button = new QPushButton(QStringLiteral("＋ 新建发布任务"), topbar);
    new_task_button->setObjectName(QStringLiteral("primary"));
    connect(new_task_button, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    top->addWidget(preflight_button);
    top->addWidget(new_task_button);
    for (auto* button : {preflight_button, new_task_button}) button->setAccessibleName(button->text());
    column->addWidget(topbar);

    page_stack = new QStackedWidget(content);
    page_stack->setMinimumSize(0, 0);
    page_stack->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    column->addWidget(page_stack, 1);
    root_layout->addWidget(content, 1);

    page_stack->addWidget(build_dashboard());
    page_stack->addWidget(build_accounts());
    page_stack->addWidget(build_tasks());
    page_stack->addWidget(build_records());
    page_stack->addWidget(build_settings());
    switch_page(0);
}

QWidget* MainWindow::build_dashboard() {
    auto [page, page_layout] = page_container();
    // On a short window the page scrolls instead of squeezing the account
    // table to nothing: it keeps room for three rows.
    auto* body = new QWidget(page);
    page_layout->addWidget(body, 1);
    QVBoxLayout* layout = scrolling_page(body);
    QWidget* content = layout->parentWidget();

    auto* hero = make_card(content);
    auto* hero_row = new QHBoxLayout(hero);
    hero_row->setContentsMargins(24, 18, 24, 18);
    auto* hero_text = new QVBoxLayout;
    dashboard_banner_label = new QLabel;
    dashboard_banner_label->setAccessibleName(QStringLiteral("发布服务状态"));
    hero_text->addWidget(dashboard_banner_label);
    dashboard_subtitle_label = named_label(QStringLiteral("今天的矩阵发布正在有序进行"), "title");
    hero_text->addWidget(dashboard_subtitle_label);
    hero_text->addWidget(named_label(QStringLiteral("每个账号独立运行，异常账号不会影响其他发布任务。"), "muted"));
    hero_row->addLayout(hero_text);
    hero_row->addStretch();
    dashboard_new_task_button = new QPushButton(QStringLiteral("＋ 新建发布任务"));
    dashboard_new_task_button->setObjectName(QStringLiteral("primary"));
    dashboard_new_task_button->setAccessibleName(dashboard_new_task_button->text());
    connect(dashboard_new_task_button, &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    hero_row->addWidget(dashboard_new_task_button);
    layout->addWidget(hero);
    layout->addWidget(build_first_start_guide());

    dashboard_rehearsal_banner = new QLabel(QStringLiteral(
        "演练模式已开启：以下数字和账号进度来自演练的记录，不计入真实任务。"), content);
    dashboard_rehearsal_banner->setObjectName(QStringLiteral("rehearsalBanner"));
    dashboard_rehearsal_banner->setWordWrap(true);
    dashboard_rehearsal_banner->setAccessibleName(QStringLiteral("演练模式已开启"));
    dashboard_rehearsal_banner->setStyleSheet(QStringLiteral(
        "QLabel#rehearsalBanner { background: #fff4e5; color: #8a4b00; border: 2px solid #f0a030;"
        " border-radius: 8px; padding: 10px 16px; font-weight: bold; }"));
    dashboard_rehearsal_banner->setVisible(false);
    layout->addWidget(dashboard_rehearsal_banner);

    auto* figures = new QGridLayout;
    figures->setHorizontalSpacing(14);
    const char* captions[] = {"今日已发布", "运行中账号", "队列待发布", "今日成功率"};
    QLabel** values[] = {&published_today_value, &running_accounts_value, &queued_value, &success_rate_value};
    for (int i = 0; i < 4; ++i) {
        auto* card = make_card(content);
        auto* box = new QVBoxLayout(card);
        box->setContentsMargins(20, 14, 20, 14);
        box->addWidget(named_label(QString::fromUtf8(captions[i]), "muted"));
        *values[i] = named_label(QStringLiteral("0"), "title");
        box->addWidget(*values[i]);
        figures->addWidget(card, 0, i);
    }
    layout->addLayout(figures);
    if (run_queue) {
        dashboard_monitor = new RunMonitorView(*run_queue, RunMonitorView::Form::compact, content);
        layout->addWidget(dashboard_monitor);
    }

    auto* status_card = make_card(content);
    auto* status_box = new QVBoxLayout(status_card);
    status_box->setContentsMargins(20, 16, 20, 16);
    auto* header = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral(
        "<b>账号运行状态</b><br><span style=\"color:#8c95a6\">每个账号独立运行，异常不会影响其他任务</span>"));
    heading->setTextFormat(Qt::RichText);
    header->addWidget(heading);
    header->addStretch();
    auto* refresh = new QPushButton(QStringLiteral("刷新"));
    connect(refresh, &QPushButton::clicked, this, &MainWindow::refresh_dashboard);
    header->addWidget(refresh);
    status_box->addLayout(header);
    refresh->setAccessibleName(refresh->text());
    dashboard_table = readable_table(new QTableWidget(0, 5, status_card));
    dashboard_table->setAccessibleName(QStringLiteral("账号运行状态"));
    dashboard_table->setTabKeyNavigation(false);
    dashboard_table->setHorizontalHeaderLabels(
        {QStringLiteral("账号"), QStringLiteral("当前任务"), QStringLiteral("今日进度"), QStringLiteral("运行状态"),
         QStringLiteral("浏览器模式")});
    dashboard_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    dashboard_table->verticalHeader()->setVisible(false);
    dashboard_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dashboard_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    dashboard_table->setMinimumHeight(54 + 3 * 60 + 4);
    status_box->addWidget(dashboard_table, 1);
    layout->addWidget(status_card, 1);
    return page;
}

QWidget* MainWindow::build_first_start_guide() {
    first_start_card = make_card();
    auto* box = new QVBoxLayout(first_start_card);
    box->setContentsMargins(24, 14, 24, 14);
    auto* title = new QLabel(QStringLiteral("<b>开始使用：三步完成第一次发布</b>"));
    title->setTextFormat(Qt::RichText);
    box->addWidget(title);
    auto* steps = new QHBoxLayout;
    steps->setSpacing(14);
    const struct {
        const char* text;
        const char* button;
    } looks[] = {
        {"① 添加账号：为每个账号创建独立的浏览器环境", "添加账号"},
        {"② 登录账号：在打开的浏览器中登录，再确认读取账号信息", "去账号中心登录"},
        {"③ 新建发布任务：选择账号和素材，生成任务表格", "新建发布任务"},
    };
    for (int i = 0; i < 3; ++i) {
        auto* step = new QVBoxLayout;
        first_start_texts[i] = named_label(QString::fromUtf8(looks[i].text), "muted");
        first_start_texts[i]->setWordWrap(true);
        first_start_buttons[i] = new QPushButton(QString::fromUtf8(looks[i].button));
        first_start_buttons[i]->setAccessibleName(first_start_buttons[i]->text());
        step->addWidget(first_start_texts[i]);
        step->addWidget(first_start_buttons[i], 0, Qt::AlignLeft);
        steps->addLayout(step, 1);
    }
    box->addLayout(steps);
    connect(first_start_buttons[0], &QPushButton::clicked, this, [this] {
        switch_page(1);
        if (accounts_page) accounts_page->add_account();
    });
    connect(first_start_buttons[1], &QPushButton::clicked, this, [this] { switch_page(1); });
    connect(first_start_buttons[2], &QPushButton::clicked, this, &MainWindow::open_task_wizard);
    first_start_card->setVisible(false);
    return first_start_card;
}

QWidget* MainWindow::build_accounts() {
    auto [page, layout] = page_container();
    accounts_page = new AccountsPage(*store, account_actions(), *prompt_, app_dir_, page);
    accounts_page->set_log([this](const QString& line) { append_log(line); });
    // A refresh of the accounts page also refreshes the dashboard through this signal.
    // refresh_dashboard() does not refresh the accounts in turn, so there is no cycle.
    connect(accounts_page, &AccountsPage::refreshed, this, [this] {
        emit refreshed(QStringLiteral("accounts"));
        refresh_dashboard();
    });
    layout->addWidget(accounts_page, 1);
    return page;
}

QWidget* MainWindow::build_tasks() {
    auto [page, layout] = page_container();
    if (!run_queue) {
        auto* why = new QLabel(QStringLiteral("账号服务未能启动，发布任务不可用：") + qs(service_error_), page);
        why->setWordWrap(true);
        layout->addWidget(why);
        layout->addStretch();
        return page;
    }
    TasksPageHooks hooks;
    hooks.open_task_wizard = [this] { open_task_wizard(); };
    hooks.edit_task_settings = [this](const std::string& path) { open_task_wizard_for(path); };
    hooks.log = [this](const QString& line) { append_log(line); };
    hooks.refresh_dashboard = [this] { refresh_dashboard(); };
    hooks.open_task_pool = [this](const std::string& path) { open_task_pool(path); };
    tasks_page = new TasksPage(*store, *task_service, *run_queue, *prompt_, std::move(hooks), page);
    task_log_view = tasks_page->task_log;
    task_log_view->setMaximumBlockCount(RUN_LOG_VIEW_MAX_LINES);
    layout->addWidget(tasks_page, 1);
    return page;
}

QWidget* MainWindow::build_records() {
    auto [page, layout] = page_container();
    RecordsPageActions actions;
    // Without the queue (no account service) the page shows its retry
    // buttons as unavailable.
    if (run_queue) {
        actions.enqueue_retry = [this](const PublishRetryGroup& group, bool headless) {
            for (const Account& account : store->accounts()) {
                if (trim(account.name) != group.account_name) continue;
                return run_queue->enqueue_account_task(group.task_path, account, headless, false,
                                                       group.logical_task_id, std::nullopt, group.rows,
                                                       group.row_indices);
            }
            return false;
        };
        actions.open_attempt = [this](const PublishRecord& record) -> std::optional<double> {
            for (const PendingAttempt& a : run_queue->pending_attempts_of(record.task_path))
                if (a.account == record.account_name && a.row == record.row_index) return a.started_at;
            return std::nullopt;
        };
        actions.verify_pending = [this](const PublishRecord& record) {
            return run_queue->enqueue_verification(record.task_path, record.account_name) > 0;
        };
        actions.confirm_unpublished = [this](const PublishRecord& record) {
            return run_queue->confirm_unpublished(record.task_path, record.account_name, record.row_index);
        };
    }
    actions.headless = [this] { return !headless_check || headless_check->isChecked(); };
    actions.show_tasks_page = [this] { switch_page(2); };
    actions.log = [this](const QString& line) { append_log(line); };
    records_page = new RecordsPage(publish_record_store.get(), *store, *prompt_, app_dir_, std::move(actions), page);
    layout->addWidget(records_page, 1);
    connect(records_page, &RecordsPage::refreshed_in_background, this,
            [this] { emit refreshed(QStringLiteral("records")); });
    refresh_publish_records();
    return page;
}

QWidget* MainWindow::build_settings() {
    auto [page, layout] = page_container();
    settings_page = new SettingsPage(*store, *prompt_, ai_test_workers, page);
    settings_page->set_ai_trusted_ca_file(ai_trusted_ca_file_);
    settings_page->set_proxy_test_service(account_service.get(), &proxy_authorization_worker);
    if (AccountService* service = account_service.get()) {
        connect(settings_page, &SettingsPage::proxy_service_saved, this,
                [service] { service->clear_proxy_service_cache(); });
        connect(settings_page, &SettingsPage::proxy_bypass_hosts_saved, this, [service](const QStringList& hosts) {
            std::vector<std::string> list;
            for (const QString& host : hosts) list.push_back(host.toStdString());
            service->set_proxy_bypass_hosts(std::move(list));
        });
    }
    worker_spin = settings_page->worker_spin;
    headless_check = settings_page->headless_check;
    dry_run_check = settings_page->dry_run_check;
    update_status_label = settings_page->update_status_label;
    check_update_button = settings_page->check_update_button;
    settings_log_view = settings_page->log;
    settings_log_view->setMaximumBlockCount(RUN_LOG_VIEW_MAX_LINES);
    connect(settings_page, &SettingsPage::check_update_requested, this, [this] { start_update_check(true); });
    connect(settings_page, &SettingsPage::start_publish_requested, this, &MainWindow::start_publish);
    connect(settings_page, &SettingsPage::stop_all_tasks_requested, this, &MainWindow::stop_all_tasks);
    connect(settings_page, &SettingsPage::rehearsal_mode_toggled, this, [this](bool on) { set_rehearsal_mode(on); });
    if (!run_queue) {
        settings_page->rehearsal_check->setEnabled(false);
        settings_page->rehearsal_check->setToolTip(QStringLiteral("账号服务未能启动，无法使用演练模式"));
    }
    if (!run_queue) {
        for (QPushButton* b : {settings_page->start_publish_button, settings_page->stop_tasks_button})
            unavailable(b, QStringLiteral("账号服务未能启动，无法运行发布任务"));
    }
    // The browser mode column follows the check box.
    connect(headless_check, &QCheckBox::toggled, this, &MainWindow::refresh_dashboard);
    if (!update_client) {
        check_update_button->setEnabled(false);
        check_update_button->setToolTip(qs(update_client_error_));
    }
    layout->addWidget(settings_page, 1);
    return page;
}

bool MainWindow::save_proxy_service_settings(bool show_message) {
    return settings_page && settings_page->save_proxy_service_settings(show_message);
}

// Gives -1 while the stack does not exist, which matches no page number.
int MainWindow::current_page() const { return page_stack ? page_stack->currentIndex() : -1; }

void MainWindow::switch_page(int index) {
    if (index < 0 || index >= PAGE_COUNT) return;
    page_stack->setCurrentIndex(index);
    page_title->setText(QString::fromUtf8(PAGE_NAMES[index]));
    for (int i = 0; i < static_cast<int>(nav_buttons.size()); ++i) nav_buttons[i]->setChecked(i == index);
    if (index == 0) refresh_dashboard();
    if (index == 1 || index == 2) refresh_accounts();
    if (index == 2) refresh_task_page();
    if (index == RECORDS_PAGE_INDEX) refresh_publish_records();
}

void MainWindow::refresh_dashboard() {
    if (!dashboard_table) return;
    std::vector<std::string> names;
    for (const auto& file : task_service->task_files()) names.push_back(path_text(path_from_text(file).filename()));
    const bool headless = !headless_check || headless_check->isChecked();
    // The figures of the world the pages show, and the accounts the tasks
    // page counts as running.
    std::set<std::string> running;
    if (run_queue)
        for (const std::string& key : run_queue->running_keys()) running.insert(account_task_parts(key).second);
    JsonStore& counters = run_queue ? run_queue->shown_bookkeeping() : *store;
    DashboardView view = read_dashboard(*store, counters, names, headless, running);
    if (dashboard_rehearsal_banner) dashboard_rehearsal_banner->setVisible(rehearsal_mode());

    const std::size_t workers = run_queue ? static_cast<std::size_t>(run_queue->worker_count()) : 0;
    const std::size_t queued = run_queue ? run_queue->queued_keys().size() : 0;
    const DashboardBanner banner = dashboard_banner(workers, queued);
    dashboard_banner_label->setText(qs(banner.text));
    dashboard_banner_label->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(qs(banner.color)));
    dashboard_subtitle_label->setText(qs(banner.subtitle));

    const FirstStartGuide guide = first_start_guide(store->accounts(), names.size());
    first_start_card->setVisible(guide.shown);
    for (std::size_t i = 0; i < guide.steps.size() && i < first_start_buttons.size(); ++i) {
        const bool done = guide.steps[i].second;
        const bool next = guide.next == guide.steps[i].first;
        QPushButton* button = first_start_buttons[i];
        button->setObjectName(next ? QStringLiteral("primary") : QString());
        button->style()->unpolish(button);
        button->style()->polish(button);
        first_start_texts[i]->setText(QString(done ? "✓ " : "") +
                                      first_start_texts[i]->text().remove(QStringLiteral("✓ ")));
    }

    published_today_value->setText(QString::number(view.published_today));
    running_accounts_value->setText(QString::number(view.running_accounts));
    queued_value->setText(QString::number(view.queued_sheets));
    success_rate_value->setText(qs(view.success_rate));

    dashboard_table->setUpdatesEnabled(false);
    dashboard_table->clearContents();
    dashboard_table->setRowCount(static_cast<int>(view.rows.size()));
    for (int r = 0; r < static_cast<int>(view.rows.size()); ++r) {
        const auto& row = view.rows[r];
        const std::string* cells[] = {&row.account, &row.current_task, &row.progress, &row.status,
                                      &row.browser_mode};
        for (int c = 0; c < 5; ++c) {
            // The equal columns elide long task lists; the tooltip keeps them.
            auto* item = new QTableWidgetItem(qs(*cells[c]));
            item->setToolTip(item->text());
            dashboard_table->setItem(r, c, item);
        }
    }
    dashboard_table->setUpdatesEnabled(true);
    emit refreshed(QStringLiteral("dashboard"));
}

void MainWindow::append_log(const QString& message) {
    // The core writer forms the line and appends it to the file; the views
    // show the same line.
    const RunLogAppend appended = append_run_log(runtime_log_file(app_dir_), message.toStdString());
    for (const std::string* text : {&appended.line, &appended.failure}) {
        if (text->empty()) continue;
        const QString line = QString::fromStdString(*text);
        if (settings_log_view) settings_log_view->appendPlainText(line);
        if (task_log_view) {
            task_log_view->appendPlainText(line);
            task_log_view->verticalScrollBar()->setValue(task_log_view->verticalScrollBar()->maximum());
        }
    }
}

void MainWindow::show_notice(const QString& text) {
    // Over the top of the page, for a few seconds: nothing to answer, so it
    // never stops the operator the way a message box would.
    if (!notice_label) {
        notice_label = new QLabel(this);
        notice_label->setObjectName(QStringLiteral("notice"));
        notice_label->setAccessibleName(QStringLiteral("通知"));
        notice_label->setStyleSheet(QStringLiteral(
            "QLabel#notice { background: #25a56a; color: white; border-radius: 8px; padding: 10px 22px;"
            " font-weight: 600; }"));
        notice_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    notice_label->setText(text);
    notice_label->adjustSize();
    const QWidget* area = page_stack ? page_stack : static_cast<QWidget*>(this);
    const QPoint top = area->mapTo(this, QPoint((area->width() - notice_label->width()) / 2, 8));
    notice_label->move(std::max(0, top.x()), std::max(0, top.y()));
    notice_label->raise();
    notice_label->show();
    QTimer::singleShot(6000, notice_label, [label = notice_label, text] {
        if (label->text() == text) label->hide();
    });
}

void MainWindow::refresh_accounts() {
    if (accounts_page) accounts_page->refresh_accounts();
}

std::vector<Account> MainWindow::selected_accounts() const {
    return accounts_page ? accounts_page->selected_accounts() : std::vector<Account>{};
}

void MainWindow::refresh_task_page() {
    if (tasks_page) tasks_page->refresh_task_page();
    emit refreshed(QStringLiteral("tasks"));
}

void MainWindow::open_task_pool(const std::string& path) {
    // The outcomes of the world the tasks page shows: a rehearsal's rows are
    // published in the rehearsal's records only.
    PublishRecordStore* records = rehearsal_mode() ? rehearsal_record_store.get() : publish_record_store.get();
    if (!records) {
        prompt_->warning(this, QStringLiteral("发布记录库不可用"), qs(publish_records_error_));
        return;
    }
    TaskPoolDialog dialog(*records, path, [this](const std::vector<long long>& ids) {
        return records_page ? records_page->retry_failed_publish_records(ids) : 0;
    }, *prompt_, this);
    dialog.set_rehearsal(rehearsal_mode());
    prompt_->exec_dialog(&dialog);
    refresh_task_page();
}

void MainWindow::refresh_publish_records() {
    // Before the page exists (the window is still being built) nothing to do.
    if (!records_page) return;
    records_page->refresh_publish_records();
    emit refreshed(QStringLiteral("records"));
}

void MainWindow::request_publish_records_refresh() {
    if (records_page) records_page->request_refresh();
}

void MainWindow::poll_account_workers() {
    // closed_ keeps a poll from reaching a queue that closeEvent() has already shut down.
    if (run_queue && !closed_) run_queue->poll_account_workers();
}

void MainWindow::preflight() {
    if (!run_queue) return;
    run_queue->preflight();
    // The check's "尚未添加账号。" leads to where accounts are added.
    if (!closed_ && store->accounts().empty() &&
        prompt_->question(this, QStringLiteral("尚未添加账号"), QStringLiteral("尚未添加账号。现在去账号中心添加账号吗？"),
                          DefaultAnswer::Yes))
        switch_page(1);
}

void MainWindow::open_task_wizard() { run_task_wizard(std::nullopt); }

bool MainWindow::open_task_wizard_for(const std::string& sheet_path) { return run_task_wizard(sheet_path); }

bool MainWindow::run_task_wizard(const std::optional<std::string>& sheet_path) {
    const std::vector<Account> accounts = store->accounts();
    if (accounts.empty()) {
        prompt_->warning(this, QStringLiteral("尚无账号"), QStringLiteral("请先在账号中心添加并登录账号。"));
        return false;
    }
    std::string sheet_file;
    if (sheet_path) {
        sheet_file = path_text(path_from_text(*sheet_path).filename());
        if (run_queue && run_queue->sheet_has_active_key(queue_sheet_path(*sheet_path))) {
            prompt_->warning(this, QStringLiteral("任务正在运行"),
                             QStringLiteral("执行中或排队中的任务不能编辑，请先停止该任务。"));
            return false;
        }
        std::error_code missing;
        if (!fs::is_regular_file(path_from_text(*sheet_path), missing)) {
            prompt_->warning(this, QStringLiteral("任务不存在"), QStringLiteral("找不到任务表格：") + qs(sheet_file));
            refresh_task_page();
            return false;
        }
    }
    WizardOwner owner;
    owner.store = store;
    owner.app_dir = app_dir_;
    owner.prompt = prompt_;
    owner.set_run_state = [this](const std::string& task_file, const std::string& account, const std::string& state) {
        set_task_run_state(task_file, account, state);
    };
    owner.ai_options.ca_file = ai_trusted_ca_file_;
    Json batch = Json::object();
    Json settings = Json::object();
    if (sheet_path) {
        batch = store->task_batch(path_text(path_from_text(*sheet_path).filename()));
        if (batch.is_object() && batch.contains("settings") && batch["settings"].is_object()) settings = batch["settings"];
    }
    PublishTaskDialog dialog(*task_service, accounts, std::move(owner), this, sheet_path, settings, batch);
    const bool accepted = prompt_->exec_dialog(&dialog) == QDialog::Accepted;
    if (accepted && sheet_path)
        append_log(QStringLiteral("已保存任务发布设置：%1；未发布行已更新，发布进度保持不变").arg(qs(sheet_file)));
    if (accepted) {
        refresh_task_page();
        refresh_dashboard();
    }
    return accepted;
}

void MainWindow::set_task_run_state(const std::string& task_file, const std::string& account_name,
                                    const std::string& state) {
    if (!run_queue) return;
    const std::string path = path_text(task_service->task_dir() / path_from_text(task_file));
    run_queue->set_run_state(account_task_key(path, account_name), state);
}

void MainWindow::start_publish() {
    if (run_queue) run_queue->start_publish();
}

void MainWindow::stop_all_tasks() {
    if (run_queue) run_queue->stop_all_tasks();
}

void MainWindow::execute_task_file(const std::string& path) {
    if (run_queue) run_queue->execute_task_file(path);
}

void MainWindow::pause_task(const std::string& path) {
    if (run_queue) run_queue->pause_task(path);
}

void MainWindow::resume_task(const std::string& path) {
    if (run_queue) run_queue->resume_task(path);
}

void MainWindow::stop_task(const std::string& path) {
    if (run_queue) run_queue->stop_task(path);
}

bool MainWindow::enqueue_account_task(const std::string& path, const Account& account, bool headless, bool dry_run,
                                      const std::string& logical_task_id, std::optional<int> turn_size,
                                      const std::optional<TaskRows>& rows,
                                      const std::optional<std::vector<long long>>& retry_row_indices) {
    return run_queue && run_queue->enqueue_account_task(path, account, headless, dry_run, logical_task_id,
                                                        turn_size, rows, retry_row_indices);
}

bool MainWindow::has_active_account_tasks() const { return run_queue && run_queue->has_active_tasks(); }

std::size_t MainWindow::active_pair_count() const {
    return run_queue ? static_cast<std::size_t>(run_queue->worker_count()) + run_queue->queued_keys().size() : 0;
}

// Runs `work` on its own thread and `then` later on the GUI thread. Each read has its own id, so
// several can overlap and end in any order. The cursor changes when the first one starts: with
// reads 1 and 2 running, the end of 1 leaves it busy and the end of 2 restores it.
void MainWindow::run_sheet_read(std::function<void()> work, std::function<void()> then) {
    const int id = ++last_sheet_read_;
    if (sheet_reads_.empty()) QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    // `then` is carried along without being called on this thread. The lambda is mutable so that
    // it can be moved on into the queued call. That call cannot run before the thread is stored in
    // the map, because the GUI thread is still busy here.
    sheet_reads_[id] = std::thread([this, id, work = std::move(work), then = std::move(then)]() mutable {
        try {
            work();
        } catch (...) {
            // The queue's reads report their own failures; nothing else may
            // end the program from here.
        }
        // The window outlives this thread (its destruction joins it), and
        // an event still queued when it goes is dropped with it.
        QMetaObject::invokeMethod(
            this, [this, id, then = std::move(then)] { sheet_read_done(id, then); }, Qt::QueuedConnection);
    });
}

void MainWindow::sheet_read_done(int id, const std::function<void()>& then) {
    const auto it = sheet_reads_.find(id);
    if (it == sheet_reads_.end()) return;
    // The thread has nothing left to do but return.
    if (it->second.joinable()) it->second.join();
    // Removed before `then` runs, so that a callback which starts another read finds the map and
    // the cursor in a settled state.
    sheet_reads_.erase(it);
    if (sheet_reads_.empty()) QGuiApplication::restoreOverrideCursor();
    // After the close the result is dropped, as `then` may touch pages or open a box.
    if (!closed_) then();
}

// Takes the member pointer by reference, both to clear it and to tell by its address which thread
// it is. A second call, for example from the destructor after closeEvent(), finds null and
// returns.
void MainWindow::stop_background_thread(QThread*& thread) {
    if (!thread) return;
    if (thread->isRunning()) {
        // quit() ends a thread that sits in its event loop; the interruption request reaches one
        // whose code polls for it.
        thread->quit();
        thread->requestInterruption();
        // No thread is ever ended forcibly: killed inside a request it would
        // unwind through handlers that cannot rethrow (the process aborts),
        // and a proxy test would leave its Chrome, its profile and the
        // store's lock behind.
        if (&thread == &proxy_authorization_worker) {
            // It ends by its own time-outs; the window's destruction waits
            // for it (wait_for_proxy_test_workers). Its outcome is still
            // stored; no box appears after the close.
            if (!thread->wait(5000)) {
                // The test is still running after 5 seconds. Its signals are cut off so that
                // nothing more reaches the window, and the pointer is forgotten while the thread
                // goes on.
                QObject::disconnect(thread, nullptr, nullptr, nullptr);
                thread = nullptr;
                return;
            }
        } else {
            // Update checks and downloads watch the interruption and end
            // within about a second, even while a host name is resolved.
            thread->wait();
        }
    }
    thread = nullptr;
}

void MainWindow::shutdown_run_queue() {
    if (run_queue) run_queue->shutdown();
}

void MainWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // A window can be shown more than once, for example after being hidden. Fitting again each
    // time could undo a size the operator has chosen since.
    if (fitted_after_show_) return;
    fitted_after_show_ = true;
    // Once the frame is known (title bar, borders), fit again with it.
    QTimer::singleShot(0, this, [this] { fit_into(available_area_); });
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // A background run (browsers closing, Chrome starting) holds references
    // into the pages; its box is modal, so only the system can ask now.
    if (background_runs_active() > 0) {
        event->ignore();
        return;
    }
    // Closing stops every pair that runs or waits: the operator says so
    // first, and a stray Enter keeps them running.
    if (!closed_) {
        if (const auto question = close_question(active_pair_count())) {
            if (!prompt_->question(this, QStringLiteral("退出程序"), qs(*question), DefaultAnswer::No)) {
                event->ignore();
                return;
            }
        }
    }
    if (!closed_) {
        closed_ = true;
        worker_poll_timer->stop();
        stop_background_thread(update_check_worker);
        stop_background_thread(update_download_worker);
        stop_background_thread(proxy_authorization_worker);
        shutdown_run_queue();
    }
    event->accept();
    if (quit_on_close_) QCoreApplication::quit();
}

}  // namespace orvane
