/*
 * Builds the settings page from one group per subject and carries out the saving and testing
 * behind it. Most build functions fill their fields from the store before connecting signals, and
 * the save functions write the fields back, report errors through the prompt and return whether
 * saving worked. Connection tests run on worker threads whose signals come back to this page: AI
 * tests are listed in the shared test_workers_, while the proxy test occupies a single slot handed
 * in by set_proxy_test_service(). The proxy test stays disabled until that call. Starting,
 * stopping, update checks and the rehearsal switch are passed on as signals for others to handle.
 */
#include "gui/settings/settings_page.h"

#include "gui/widgets/row_actions_accessible.h"

#include "common/app_error.h"

#include "ai_copy/ai_copy_config.h"
#include "gui/settings/ai_test_worker.h"

#include "accounts/account_service.h"
#include "gui/proxy/proxy_test_workers.h"
#include "proxy/proxy_text.h"

#include "browser/browser_settings.h"
#include "common/app_info.h"
#include "common/text.h"
#include "common/url_parts.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "store/json_store.h"
#include "store/store_settings.h"
#include "update_core/update_texts.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane {

namespace {

// Chosen after a save by the enabled flag read back from the store, then reused as the text of the
// success message.
inline constexpr const char* PROXY_SAVED_ENABLED =
    "设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。";
inline constexpr const char* PROXY_SAVED_DISABLED = "自动白名单已关闭；代理仍必须检测通过后才能创建账号或发布。";
inline constexpr const char* PROXY_BYPASS_NOTE =
    "这些主机不经过账号绑定的代理IP，由账号浏览器用本机网络直接访问。默认是浏览器自身的更新、登录和搜索服务，"
    "但网页的验证码、字体和登录请求也可能经过它们；清空列表后，账号浏览器的全部连接都经过代理。"
    "每行一个：主机名、*.域名、IPv4 地址或网段（如 10.0.0.0/8），可带 :端口。";
inline constexpr const char* PROXY_BYPASS_INITIAL = "保存后，新启动的账号浏览器和发布任务使用这份列表；已打开的浏览器需关闭后重新打开。";
inline constexpr const char* PROXY_RULES =
    "点击代理管理中的“检测”后一次完成公网IP读取、白名单同步、代理出口、TikTok Studio和真实Chrome验证；"
    "创建账号与发布时只读取保存结果。";

// The literals in this file are UTF-8, so they are decoded explicitly before they reach a widget.
QString u8(const char* text) { return QString::fromUtf8(text); }

// The accessible name is fixed here from the first text. When a test button later changes its
// caption to 测试中…, screen readers still find it as 测试.
QPushButton* named_button(const QString& text, const char* object_name = nullptr) {
    auto* button = new QPushButton(text);
    if (object_name) button->setObjectName(QString::fromLatin1(object_name));
    button->setAccessibleName(text);
    return button;
}

// Turns a control off and gives the reason in its tooltip. set_proxy_test_service() undoes both
// for the proxy test button.
void waiting(QWidget* control, const char* why) {
    control->setEnabled(false);
    control->setToolTip(u8(why));
}

}  // namespace

// The store, the prompt and the worker list are held by reference and must outlive the page; the
// destructor still edits the list.
SettingsPage::SettingsPage(JsonStore& store, Prompt& prompt, std::vector<QThread*>& test_workers, QWidget* parent)
    : QWidget(parent), store_(store), prompt_(prompt), test_workers_(test_workers) {
    // The groups are taller than the window at its minimum size.
    QVBoxLayout* layout = scrolling_page(this);
    // The layout sits on an inner content widget and not on the page itself, so the log is given
    // that widget as its parent.
    QWidget* content = layout->parentWidget();
    layout->setContentsMargins(0, 0, 12, 0);
    layout->setSpacing(14);
    // The order of these calls is the order of the groups on the page. Each call also creates the
    // member widgets that the save and test functions rely on.
    layout->addWidget(build_run_options());
    layout->addWidget(build_proxy_service());
    layout->addWidget(build_proxy_bypass());
    layout->addWidget(build_ai_copy());
    layout->addWidget(build_run_buttons());
    layout->addWidget(build_update());
    log = new QPlainTextEdit(content);
    log->setReadOnly(true);
    log->setAccessibleName(QStringLiteral("运行日志"));
    log->setMinimumHeight(180);
    // The log has the only stretch factor here, so it takes the spare height and the groups keep
    // their natural size.
    layout->addWidget(log, 1);
}

QWidget* SettingsPage::build_run_options() {
    auto* group = new QGroupBox(QStringLiteral("并发与浏览器"));
    auto* form = new QFormLayout(group);
    worker_spin = new QSpinBox(group);
    worker_spin->setRange(MIN_MAX_WORKERS, MAX_MAX_WORKERS);
    // A stored number outside the limits is shown as the nearest limit. The store itself is not
    // corrected here.
    worker_spin->setValue(std::clamp(store_.max_workers(), MIN_MAX_WORKERS, MAX_MAX_WORKERS));
    worker_spin->setAccessibleName(QStringLiteral("最大并发线程"));
    worker_spin->setMinimumWidth(120);
    worker_spin->setMaximumWidth(180);
    headless_check = new QCheckBox(QStringLiteral("发布过程无浏览器窗口"), group);
    headless_check->setChecked(store_.headless());
    headless_check->setAccessibleName(headless_check->text());
    // Never read from or written to the store: every start begins unguarded
    // by choice, never by a leftover.
    dry_run_check = new QCheckBox(QStringLiteral("安全测试：只打开发布页，不上传和提交视频"), group);
    dry_run_check->setChecked(false);
    dry_run_check->setAccessibleName(dry_run_check->text());
    form->addRow(QStringLiteral("最大并发线程"), worker_spin);
    form->addRow(QStringLiteral("浏览器模式"), headless_check);
    form->addRow(QStringLiteral("测试保护"), dry_run_check);
    rehearsal_check = new QCheckBox(QStringLiteral("演练模式：在本地模拟的创作者中心完整执行任务，不访问真实平台"), group);
    rehearsal_check->setObjectName("rehearsalModeCheck");
    // The stored state is applied before the toggled signal is connected, so opening the page does
    // not announce a mode change.
    rehearsal_check->setChecked(store_setting_value(store_.settings(), SETTING_REHEARSAL_MODE).get<bool>());
    rehearsal_check->setAccessibleName(QStringLiteral("演练模式"));
    rehearsal_check->setAccessibleDescription(rehearsal_check->text());
    rehearsal_check->setToolTip(QStringLiteral(
        "开启后，全部账号任务改为发布到本软件在本机启动的模拟创作者中心：账号自动登录模拟中心，"
        "使用单独的演练浏览器资料，不使用账号的真实登录信息和代理；演练的进度、每日计数和发布记录与真实任务分开保存。"));
    connect(rehearsal_check, &QCheckBox::toggled, this, &SettingsPage::rehearsal_mode_toggled);
    form->addRow(QStringLiteral("演练"), rehearsal_check);
    return group;
}

QWidget* SettingsPage::build_proxy_service() {
    auto* group = new QGroupBox(QStringLiteral("代理IP自动识别与白名单"));
    auto* form = new QFormLayout(group);
    const ProxyServiceConfig config = store_.proxy_service_config();
    proxy_service_enabled_check = new QCheckBox(QStringLiteral("启用本软件代理自动白名单（第三方代理不经过后台）"), group);
    proxy_service_enabled_check->setChecked(config.enabled);
    proxy_service_enabled_check->setAccessibleName(proxy_service_enabled_check->text());
    // An empty stored address is replaced by the default in the field. A later save passes on what
    // the field shows, so the default then goes to the store as an explicit address.
    proxy_service_url_edit = new QLineEdit(qs(config.url.empty() ? std::string(DEFAULT_PROXY_SERVICE_URL) : config.url), group);
    proxy_service_url_edit->setPlaceholderText(QStringLiteral("正式授权服务：") + u8(DEFAULT_PROXY_SERVICE_URL));
    proxy_service_url_edit->setAccessibleName(QStringLiteral("管理服务地址"));
    proxy_service_status_label = new QLabel(u8(PROXY_RULES), group);
    proxy_service_status_label->setWordWrap(true);
    proxy_service_status_label->setAccessibleName(QStringLiteral("安全规则"));
    form->addRow(QStringLiteral("使用状态"), proxy_service_enabled_check);
    form->addRow(QStringLiteral("管理服务地址"), proxy_service_url_edit);
    form->addRow(QStringLiteral("安全规则"), proxy_service_status_label);
    auto* row = new QHBoxLayout;
    save_proxy_service_button = named_button(QStringLiteral("保存自动白名单设置"), "primary");
    test_proxy_service_button = named_button(QStringLiteral("测试本软件代理白名单"));
    // The test needs a service and a slot for the running thread, which arrive later through
    // set_proxy_test_service().
    waiting(test_proxy_service_button, PROXY_TEST_PENDING_TIP);
    connect(test_proxy_service_button, &QPushButton::clicked, this, &SettingsPage::test_proxy_service_settings);
    connect(save_proxy_service_button, &QPushButton::clicked, this, [this] { save_proxy_service_settings(true); });
    // Enter in the address saves, as the group's primary button does.
    connect(proxy_service_url_edit, &QLineEdit::returnPressed, this, [this] { save_proxy_service_settings(true); });
    row->addWidget(save_proxy_service_button);
    row->addWidget(test_proxy_service_button);
    row->addStretch();
    form->addRow(row);
    return group;
}

QWidget* SettingsPage::build_proxy_bypass() {
    auto* group = new QGroupBox(QStringLiteral("代理例外（绕过账号代理的主机）"));
    auto* box = new QVBoxLayout(group);
    proxy_bypass_note = new QLabel(u8(PROXY_BYPASS_NOTE), group);
    proxy_bypass_note->setObjectName(QStringLiteral("muted"));
    proxy_bypass_note->setWordWrap(true);
    box->addWidget(proxy_bypass_note);

    QStringList lines;
    const Json stored = store_setting_value(store_.settings(), SETTING_PROXY_BYPASS_HOSTS);
    // Entries that are not strings are left out of the editor, and the next successful save
    // replaces the stored list without them.
    for (const Json& entry : stored)
        if (entry.is_string()) lines << qs(entry.get<std::string>());
    proxy_bypass_edit = new QPlainTextEdit(lines.join(QLatin1Char('\n')), group);
    proxy_bypass_edit->setObjectName(QStringLiteral("proxyBypassHosts"));
    proxy_bypass_edit->setAccessibleName(QStringLiteral("代理例外主机"));
    proxy_bypass_edit->setAccessibleDescription(u8(PROXY_BYPASS_NOTE));
    proxy_bypass_edit->setPlaceholderText(QStringLiteral("留空：账号浏览器的全部连接都经过账号代理"));
    // Tab would otherwise be typed into the list and hold keyboard users inside the editor.
    proxy_bypass_edit->setTabChangesFocus(true);
    proxy_bypass_edit->setMinimumHeight(130);
    box->addWidget(proxy_bypass_edit);

    proxy_bypass_status_label = new QLabel(u8(PROXY_BYPASS_INITIAL), group);
    proxy_bypass_status_label->setWordWrap(true);
    proxy_bypass_status_label->setAccessibleName(QStringLiteral("代理例外状态"));
    box->addWidget(proxy_bypass_status_label);

    auto* row = new QHBoxLayout;
    save_proxy_bypass_button = named_button(QStringLiteral("保存代理例外"), "primary");
    restore_proxy_bypass_button = named_button(QStringLiteral("恢复默认列表"));
    restore_proxy_bypass_button->setAccessibleDescription(QStringLiteral("只填回默认的主机，点击“保存代理例外”后才生效"));
    connect(save_proxy_bypass_button, &QPushButton::clicked, this, [this] { save_proxy_bypass_hosts(true); });
    // Fills the editor and nothing more. The defaults reach the store through
    // save_proxy_bypass_hosts(), with the same checks as typed entries.
    connect(restore_proxy_bypass_button, &QPushButton::clicked, this, [this] {
        QStringList defaults;
        for (const std::string& host : DEFAULT_PROXY_BYPASS_HOSTS) defaults << qs(host);
        proxy_bypass_edit->setPlainText(defaults.join(QLatin1Char('\n')));
    });
    row->addWidget(save_proxy_bypass_button);
    row->addWidget(restore_proxy_bypass_button);
    row->addStretch();
    box->addLayout(row);
    return group;
}

// Turns the editor text into a clean list but does not judge the entries;
// save_proxy_bypass_hosts() validates the lines first.
std::vector<std::string> SettingsPage::collect_proxy_bypass_hosts() const {
    std::vector<std::string> hosts;
    for (const QString& line : proxy_bypass_edit->toPlainText().split(QLatin1Char('\n'))) {
        const std::string host = line.trimmed().toStdString();
        if (host.empty()) continue;
        // Duplicates are found without regard to ASCII case, and the first spelling wins. The
        // lines "A.com", " a.com " and "b.com" give "A.com" and "b.com".
        const bool seen = std::any_of(hosts.begin(), hosts.end(),
                                      [&](const std::string& h) { return to_lower_ascii(h) == to_lower_ascii(host); });
        if (!seen) hosts.push_back(host);
    }
    return hosts;
}

// Works in two stages: every line is checked first, and then the whole list is stored. The first
// bad line ends the save, so the stored list is replaced completely or left as it was.
bool SettingsPage::save_proxy_bypass_hosts(bool show_message) {
    const BrowserSettings browser = browser_settings_from(store_.settings());
    // Entries that match the creator centre or the platform's web host are refused below, because
    // that traffic has to stay on the account's proxy.
    const std::string web_host = url_host(browser.platform_web_url);
    const QStringList lines = proxy_bypass_edit->toPlainText().split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const std::string entry = lines[i].trimmed().toStdString();
        if (entry.empty()) continue;
        std::string reason = proxy_bypass_host_error(entry);
        // The host match is tried when the entry has passed the format check, so a malformed entry
        // keeps its own reason.
        if (reason.empty() && (proxy_bypass_entry_matches(entry, browser.creator_center_host) ||
                               proxy_bypass_entry_matches(entry, web_host)))
            reason = "它会让创作者中心绕过账号代理，不能加入例外";
        if (!reason.empty()) {
            // The entry and the reason go into one arg() call, which replaces both markers in a
            // single pass. A percent sign typed in the entry is then not mistaken for a marker.
            prompt_.warning(this, QStringLiteral("代理例外无效"),
                            QStringLiteral("第 %1 行“%2”：%3。\n\n列表没有保存，请修改后重新保存。")
                                .arg(i + 1)
                                .arg(qs(entry), qs(reason)));
            return false;
        }
    }
    const std::vector<std::string> hosts = collect_proxy_bypass_hosts();
    try {
        store_.set_setting(SETTING_PROXY_BYPASS_HOSTS, Json(hosts));
    } catch (const std::exception& error) {
        // The editor keeps the user's text after a failed write, so the save can be tried again.
        prompt_.warning(this, QStringLiteral("保存失败"), qs(operator_message(error)));
        return false;
    }
    QStringList shown;
    for (const std::string& host : hosts) shown << qs(host);
    // The editor now shows what was stored, with blank lines, outer spaces and duplicates gone.
    proxy_bypass_edit->setPlainText(shown.join(QLatin1Char('\n')));
    // Sent after the store has accepted the list, so listeners do not hear of hosts that were not
    // saved.
    emit proxy_bypass_hosts_saved(shown);
    proxy_bypass_status_label->setText(
        hosts.empty() ? QStringLiteral("已保存：列表为空，新启动的账号浏览器的全部连接都经过账号代理。")
                      : QStringLiteral("已保存：%1 个主机绕过账号代理，新启动的账号浏览器生效。").arg(hosts.size()));
    if (show_message) prompt_.information(this, QStringLiteral("保存成功"), proxy_bypass_status_label->text());
    return true;
}

QWidget* SettingsPage::build_ai_copy() {
    auto* group = new QGroupBox(QStringLiteral("AI 文案接口"));
    auto* box = new QVBoxLayout(group);
    auto* intro = new QLabel(
        QStringLiteral("支持用户自己的 DeepSeek、通义千问和豆包 API。可同时启用多个模型，任务生成时自动平均分配并发处理。"),
        group);
    intro->setObjectName(QStringLiteral("muted"));
    intro->setWordWrap(true);
    box->addWidget(intro);

    // A row number stands for a provider throughout: the same index is used for stored.configs,
    // ai_config_controls and ai_providers(). Sorting or moving rows would pair fields with the
    // wrong provider.
    ai_config_table = readable_table(new QTableWidget(AI_PROVIDER_COUNT, 6, group));
    ai_config_table->setAccessibleName(QStringLiteral("AI 文案接口"));
    // Each row's "测试" over the accessibility bus, named with its platform.
    expose_row_actions(ai_config_table, 5, 1, {QStringLiteral("测试")}, {}, QStringLiteral("平台"));
    ai_config_table->setHorizontalHeaderLabels({QStringLiteral("启用"), QStringLiteral("平台"), QStringLiteral("API 地址"),
                                                QStringLiteral("API Key"), QStringLiteral("模型"),
                                                QStringLiteral("连接测试")});
    ai_config_table->verticalHeader()->setVisible(false);
    ai_config_table->setMinimumHeight(260);
    ai_config_table->setTabKeyNavigation(false);
    ai_config_table->setSelectionMode(QAbstractItemView::NoSelection);
    QHeaderView* header = ai_config_table->horizontalHeader();
    // Each pair is a column and its width in pixels. Columns 2 to 4, which hold the long text
    // fields, share the remaining width.
    const int fixed[][2] = {{0, 70}, {1, 120}, {5, 130}};
    for (const auto& [column, width] : fixed) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        ai_config_table->setColumnWidth(column, width);
    }
    for (int column = 2; column <= 4; ++column) header->setSectionResizeMode(column, QHeaderView::Stretch);

    const StoredAiCopyConfigs stored = load_ai_copy_configs(store_);
    for (int row = 0; row < AI_PROVIDER_COUNT; ++row) {
        // Relies on the loaded list having an entry for each of the AI_PROVIDER_COUNT rows, in
        // table order.
        const AiCopyConfig& record = stored.configs[row];
        const QString name = qs(record.provider);
        AiConfigControls controls;

        // A cell widget fills its whole cell, so the check box is put in a holder whose layout can
        // centre it.
        auto* cell = new QWidget;
        auto* centre = new QHBoxLayout(cell);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->setAlignment(Qt::AlignCenter);
        controls.enabled = new QCheckBox(cell);
        controls.enabled->setChecked(record.enabled);
        controls.enabled->setAccessibleName(QStringLiteral("启用 ") + name);
        centre->addWidget(controls.enabled);
        ai_config_table->setCellWidget(row, 0, cell);

        auto* provider_item = new QTableWidgetItem(name);
        ai_config_table->setItem(row, 1, provider_item);

        controls.api_url = new QLineEdit(qs(record.api_url));
        controls.api_url->setAccessibleName(name + QStringLiteral(" API 地址"));
        controls.api_key = new QLineEdit(qs(record.api_key));
        // The provider is looked up by name among the keys that could not be read. A match adds
        // the tooltip, so an unexpected key field comes with an explanation.
        if (std::find(stored.unreadable_keys.begin(), stored.unreadable_keys.end(), record.provider) !=
            stored.unreadable_keys.end()) {
            controls.api_key->setToolTip(QStringLiteral("已保存的 API Key 无法在当前系统用户下读取，请重新填写。"));
        }
        // Masks the key on screen; text() still returns the real characters for saving and
        // testing.
        controls.api_key->setEchoMode(QLineEdit::Password);
        controls.api_key->setPlaceholderText(QStringLiteral("用户自己的 API Key"));
        controls.api_key->setAccessibleName(name + QStringLiteral(" API Key"));
        controls.model = new QLineEdit(qs(record.model));
        // Long addresses show their start, where the host is.
        controls.api_url->setCursorPosition(0);
        controls.model->setCursorPosition(0);
        controls.model->setAccessibleName(name + QStringLiteral(" 模型"));
        controls.test_button = named_button(QStringLiteral("测试"));
        controls.test_button->setAccessibleDescription(QStringLiteral("平台：") + name);
        // Each field sits inside its cell with room around it, so that the
        // row's grid lines stay visible.
        auto place = [&](int column, QWidget* control) {
            auto* holder = new QWidget;
            holder->setObjectName(QStringLiteral("table_cell"));
            auto* box = new QHBoxLayout(holder);
            box->setContentsMargins(6, 0, 6, 0);
            control->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            box->addWidget(control);
            // The table takes ownership of the holder, and with it of the field placed inside.
            ai_config_table->setCellWidget(row, column, holder);
        };
        place(2, controls.api_url);
        place(3, controls.api_key);
        place(4, controls.model);
        place(5, controls.test_button);
        // The row number is captured by value, so each button tests its own provider after the
        // loop has ended.
        connect(controls.test_button, &QPushButton::clicked, this, [this, row] { test_ai_config(row); });
        // Enter in a field saves the table, as the group's primary button does.
        for (QLineEdit* edit : {controls.api_url, controls.api_key, controls.model}) {
            connect(edit, &QLineEdit::returnPressed, this, [this] { save_ai_copy_settings(true); });
        }
        // Pushed once per row, in order, so that the position in this vector equals the row
        // number. The struct holds plain pointers; the widgets belong to the table.
        ai_config_controls.push_back(controls);
    }
    box->addWidget(ai_config_table);

    auto* row = new QHBoxLayout;
    save_ai_button = named_button(QStringLiteral("保存 AI 文案设置"), "primary");
    connect(save_ai_button, &QPushButton::clicked, this, [this] { save_ai_copy_settings(true); });
    row->addWidget(save_ai_button);
    row->addStretch();
    box->addLayout(row);
    return group;
}

QWidget* SettingsPage::build_run_buttons() {
    auto* holder = new QWidget;
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    start_publish_button = named_button(QStringLiteral("开始运行选中账号"), "primary");
    stop_tasks_button = named_button(QStringLiteral("停止任务"), "danger");
    // The page does not know how publishing runs. Both buttons are forwarded as signals.
    connect(start_publish_button, &QPushButton::clicked, this, &SettingsPage::start_publish_requested);
    connect(stop_tasks_button, &QPushButton::clicked, this, &SettingsPage::stop_all_tasks_requested);
    row->addWidget(start_publish_button);
    row->addWidget(stop_tasks_button);
    row->addStretch();
    return holder;
}

QWidget* SettingsPage::build_update() {
    auto* group = new QGroupBox(QStringLiteral("软件更新"));
    auto* row = new QHBoxLayout(group);
    update_status_label = new QLabel(qs(update_status_initial(APP_VERSION)), group);
    update_status_label->setWordWrap(true);
    update_status_label->setAccessibleName(QStringLiteral("更新状态"));
    check_update_button = named_button(u8(UPDATE_CHECK_BUTTON));
    connect(check_update_button, &QPushButton::clicked, this, &SettingsPage::check_update_requested);
    row->addWidget(update_status_label, 1);
    row->addWidget(check_update_button);
    return group;
}

// Stops the AI tests, waits for the page's own threads and takes them out of the shared list, in
// that order.
SettingsPage::~SettingsPage() {
    // All cancellations are sent before the first wait, so the requests wind down side by side
    // instead of one after another. Threads of other types in the list are passed over by the
    // cast.
    for (QThread* thread : test_workers_) {
        if (auto* worker = qobject_cast<AiConfigTestWorker*>(thread)) worker->cancel();
    }
    // The threads are this page's children: they must have ended before it
    // deletes them. A cancelled request ends at once.
    for (QThread* thread : test_workers_) {
        if (thread->parent() == this) thread->wait(5000);
    }
    // The list outlives the page, while the page's child threads are deleted with it, so their
    // pointers must go now. ai_test_finished() cannot be counted on for this, since its connection
    // ends with the page.
    test_workers_.erase(std::remove_if(test_workers_.begin(), test_workers_.end(),
                                       [this](QThread* thread) { return thread->parent() == this; }),
                        test_workers_.end());
}

// Reads the fields as they stand on screen, saved or not. Both saving and testing start from this
// list, so they see the same trimmed values.
std::vector<AiCopyConfig> SettingsPage::collect_ai_copy_configs() const {
    std::vector<AiCopyConfig> configs;
    // Bounded by both counts, so a call with fewer control sets than providers gives a shorter
    // list instead of reading past the end.
    for (int row = 0; row < AI_PROVIDER_COUNT && row < static_cast<int>(ai_config_controls.size()); ++row) {
        const AiConfigControls& controls = ai_config_controls[row];
        AiCopyConfig config;
        // The provider of a row is its place, never the cell's text.
        config.provider = ai_providers()[row].name;
        config.enabled = controls.enabled->isChecked();
        config.api_url = controls.api_url->text().trimmed().toStdString();
        config.api_key = controls.api_key->text().trimmed().toStdString();
        config.model = controls.model->text().trimmed().toStdString();
        configs.push_back(config);
    }
    // test_ai_config() indexes the result by table row, so normalising must keep one entry per row
    // in the same order.
    return normalize_configs(configs, ai_provider_hosts(store_.settings()));
}

bool SettingsPage::save_ai_copy_settings(bool show_message) {
    const std::vector<AiCopyConfig> configs = collect_ai_copy_configs();
    for (const AiCopyConfig& config : configs) {
        // Disabled rows are saved without validation, so a half-filled provider can be kept for
        // later. An invalid enabled row stops the save before any row is written.
        if (!config.enabled) continue;
        try {
            validate_config(config);
        } catch (const std::exception& error) {
            prompt_.warning(this, qs(config.provider + " 配置无效"), qs(operator_message(error)));
            return false;
        }
    }
    try {
        // The whole list is handed over in one call, disabled rows included.
        save_ai_copy_configs(store_, configs);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("保存失败"), qs(operator_message(error)));
        return false;
    }
    if (show_message) {
        prompt_.information(this, QStringLiteral("保存成功"), QStringLiteral("AI 文案平台、API 地址、API Key 和模型已保存。"));
    }
    return true;
}

// Tests the values now in the row, whether or not they are saved or the row is enabled. The
// outcome is shown to the user and changes nothing in the store.
void SettingsPage::test_ai_config(int row) {
    const std::vector<AiCopyConfig> configs = collect_ai_copy_configs();
    if (row < 0 || row >= static_cast<int>(configs.size())) return;
    QPushButton* button = ai_config_controls[row].test_button;
    // Blocks a second test of the same row until ai_test_finished() runs. Other rows keep their
    // buttons, so several providers can be tested at once.
    button->setEnabled(false);
    button->setText(QStringLiteral("测试中…"));
    AiCallOptions options;
    options.ca_file = ai_ca_file_;
    // The page is made the parent because the destructor uses parentage to tell which threads it
    // has to wait for.
    auto* worker = new AiConfigTestWorker(configs[row], options, this);
    const QString provider = qs(configs[row].provider);
    // The provider name is captured as a copy, so the message names the right provider even when
    // several tests overlap.
    connect(worker, &AiConfigTestWorker::succeeded, this, [this, provider](const QString& reply) {
        prompt_.information(this, provider + QStringLiteral(" 测试成功"), reply);
    });
    connect(worker, &AiConfigTestWorker::failed, this, [this, provider](const QString& message) {
        prompt_.warning(this, provider + QStringLiteral(" 测试失败"), message);
    });
    // finished follows a success as well as a failure, so the button and the thread are tidied up
    // in one place.
    connect(worker, &QThread::finished, this, [this, button, worker] { ai_test_finished(button, worker); });
    // Listed before it starts, so the destructor can already find and cancel it.
    test_workers_.push_back(worker);
    worker->start();
}

void SettingsPage::ai_test_finished(QPushButton* button, AiConfigTestWorker* worker) {
    button->setEnabled(true);
    button->setText(QStringLiteral("测试"));
    // Removed from the list before deletion is scheduled, so the list does not keep a pointer to a
    // deleted thread.
    test_workers_.erase(std::remove(test_workers_.begin(), test_workers_.end(), worker), test_workers_.end());
    // This runs in response to the worker's own signal, so deletion is left to the event loop.
    worker->deleteLater();
}

// The return value lets test_proxy_service_settings() stop when the settings are refused. With
// show_message false, success is silent but errors are still shown.
bool SettingsPage::save_proxy_service_settings(bool show_message) {
    try {
        // The address is passed on as typed; the store signals a refusal by throwing, and the
        // signal and status text below are then skipped.
        store_.set_proxy_service_config(proxy_service_enabled_check->isChecked(),
                                        proxy_service_url_edit->text().toStdString(), DEFAULT_MANAGED_PROXY_USERNAME);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("代理授权设置无效"), qs(operator_message(error)));
        return false;
    }
    emit proxy_service_saved();
    // The text follows the flag read back from the store, not the check box, so it describes what
    // was really saved.
    proxy_service_status_label->setText(u8(store_.proxy_service_config().enabled ? PROXY_SAVED_ENABLED
                                                                                  : PROXY_SAVED_DISABLED));
    if (show_message) prompt_.information(this, QStringLiteral("保存成功"), proxy_service_status_label->text());
    return true;
}

// Both pointers are borrowed and stay with the caller. running_test points to a slot kept outside
// the page, so whoever shares it can see that a test is running. Passing null for either one turns
// the button off again.
void SettingsPage::set_proxy_test_service(AccountService* service, QThread** running_test) {
    // Signals that cross threads store their arguments in an event, which requires the argument
    // types to be registered with Qt.
    register_proxy_metatypes();
    proxy_test_service_ = service;
    proxy_test_ = running_test;
    const bool ready = service && running_test;
    test_proxy_service_button->setEnabled(ready);
    test_proxy_service_button->setToolTip(ready ? QString() : u8(PROXY_TEST_PENDING_TIP));
}

void SettingsPage::test_proxy_service_settings() {
    if (!proxy_test_service_ || !proxy_test_) return;
    // The slot is shared, so the running test need not have been started from this button.
    if (*proxy_test_) {
        prompt_.information(this, QStringLiteral("正在测试"), QStringLiteral("代理授权测试正在进行，请稍候。"));
        return;
    }
    // Saves first, so the test runs with the settings on screen. A refusal has already been
    // explained by the save, hence the quiet return.
    if (!save_proxy_service_settings(false)) return;
    // Read back after the save, so the enabled flag and the managed user name are the stored ones.
    const ProxyServiceConfig config = store_.proxy_service_config();
    if (!config.enabled) {
        prompt_.warning(this, QStringLiteral("尚未启用"), QStringLiteral("请先勾选并启用本软件代理自动白名单。"));
        return;
    }
    const std::vector<Account> accounts = store_.accounts();
    if (accounts.empty()) {
        prompt_.warning(this, QStringLiteral("没有TikTok账号"),
                        QStringLiteral("请先在账号中心添加至少一个账号，再测试后台代理分配。"));
        return;
    }
    std::optional<Account> chosen;
    for (const Account& account : accounts) {
        // Takes the first account whose proxy counts as managed and stops there. If the first
        // account has a third-party proxy and the next two have managed ones, the second is
        // tested.
        if (is_managed_proxy(proxy_test_service_->proxy_for(account), config.managed_username)) {
            chosen = account;
            break;
        }
    }
    if (!chosen) {
        prompt_.warning(this, QStringLiteral("没有本软件代理账号"),
                        QStringLiteral("请先在账号中心粘贴本软件代理并分配给一个TikTok账号。第三方代理无需测试本白名单接口。"));
        return;
    }
    // Reached after all the checks have passed, so each early return above leaves the button
    // usable.
    test_proxy_service_button->setEnabled(false);
    proxy_service_status_label->setText(
        QStringLiteral("正在检测代理：读取公网IP、同步白名单并验证TikTok与真实Chrome出口…"));
    auto* worker = new ProxyAuthorizationTestWorker(*proxy_test_service_, *chosen, this);
    connect(worker, &ProxyAuthorizationTestWorker::succeeded, this, &SettingsPage::proxy_service_test_succeeded);
    connect(worker, &ProxyAuthorizationTestWorker::failed, this, &SettingsPage::proxy_service_test_failed);
    // Runs after either result. It frees the button and the slot, then schedules the worker's
    // deletion.
    connect(worker, &QThread::finished, this, [this, worker] {
        test_proxy_service_button->setEnabled(true);
        // The slot is cleared only while it still holds this worker, so a test registered there in
        // the meantime is not forgotten.
        if (proxy_test_ && *proxy_test_ == worker) *proxy_test_ = nullptr;
        worker->deleteLater();
    });
    *proxy_test_ = worker;
    // Started last, when the signals are connected and the slot is taken, so that no result is
    // missed and no second test gets in.
    worker->start();
}

void SettingsPage::proxy_service_test_succeeded(const ProxyEndpoint& proxy) {
    // A proxy can pass without a recorded address; the message then says so instead of leaving a
    // gap.
    const QString ip = proxy.last_ip.empty() ? QStringLiteral("未返回") : qs(proxy.last_ip);
    // Each arg() call fills the lowest markers left: name and host take %1 and %2 together, then
    // the port takes %3 and the address %4.
    proxy_service_status_label->setText(QStringLiteral("验证通过：代理 %1（%2:%3）已保存完整检测结果，出口IP %4。")
                                            .arg(qs(proxy.name), qs(proxy.host))
                                            .arg(proxy.port)
                                            .arg(ip));
    prompt_.information(this, QStringLiteral("自动白名单测试通过"),
                        proxy_service_status_label->text() + QStringLiteral("\n\n代理平台主账号和密码未保存在客户端。"));
}

void SettingsPage::proxy_service_test_failed(const QString& message) {
    // Most reasons end with their own full stop; the sentence adds one.
    QString reason = message.trimmed();
    while (reason.endsWith(QChar(0x3002))) reason.chop(1);
    // A message of "超时。" is cut to "超时" and reads "验证失败：超时。" here, with one full stop instead of
    // two.
    proxy_service_status_label->setText(
        QStringLiteral("验证失败：%1。浏览器已保持未启动，不会退回本机直连。").arg(reason));
    prompt_.warning(this, QStringLiteral("自动白名单测试失败"), proxy_service_status_label->text());
}

}  // namespace orvane
