#include "gui/settings/settings_page.h"

#include "common/app_info.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "store/json_store.h"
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
#include <QScrollArea>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane {

namespace {

inline constexpr const char* PROXY_SAVED_ENABLED =
    "设置已保存。本软件代理仅在点击“检测”时同步白名单；创建账号不会重复请求。";
inline constexpr const char* PROXY_SAVED_DISABLED = "自动白名单已关闭；代理仍必须检测通过后才能创建账号或发布。";
inline constexpr const char* PROXY_RULES =
    "点击代理管理中的“检测”后一次完成公网IP读取、白名单同步、代理出口、TikTok Studio和真实Chrome验证；"
    "创建账号与发布时只读取保存结果。";

QString u8(const char* text) { return QString::fromUtf8(text); }

QPushButton* named_button(const QString& text, const char* object_name = nullptr) {
    auto* button = new QPushButton(text);
    if (object_name) button->setObjectName(QString::fromLatin1(object_name));
    button->setAccessibleName(text);
    return button;
}

void waiting(QWidget* control, const char* why) {
    control->setEnabled(false);
    control->setToolTip(u8(why));
}

std::string text_field(const Json& record, const char* key) {
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The stored record of one provider, as far as this page can read it
// without the AI module: its address, model and whether it is on. The
// key stays in its protected form in the store and is not shown.
Json stored_provider(const Json& configs, const std::string& provider) {
    Json found = Json::object();
    if (!configs.is_array()) return found;
    for (const Json& record : configs) {
        if (record.is_object() && text_field(record, "provider") == provider) found = record;
    }
    return found;
}

}  // namespace

SettingsPage::SettingsPage(JsonStore& store, Prompt& prompt, QWidget* parent)
    : QWidget(parent), store_(store), prompt_(prompt) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // The groups are taller than the window at its minimum size: the page
    // scrolls instead of squeezing them over each other.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("root"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 12, 0);
    layout->setSpacing(14);
    layout->addWidget(build_run_options());
    layout->addWidget(build_proxy_service());
    layout->addWidget(build_ai_copy());
    layout->addWidget(build_run_buttons());
    layout->addWidget(build_update());
    log = new QPlainTextEdit(content);
    log->setReadOnly(true);
    log->setAccessibleName(QStringLiteral("运行日志"));
    log->setMinimumHeight(180);
    layout->addWidget(log, 1);
    scroll->setWidget(content);
    outer->addWidget(scroll);
}

QWidget* SettingsPage::build_run_options() {
    auto* group = new QGroupBox(QStringLiteral("并发与浏览器"));
    auto* form = new QFormLayout(group);
    worker_spin = new QSpinBox(group);
    worker_spin->setRange(MIN_MAX_WORKERS, MAX_MAX_WORKERS);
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
    return group;
}

QWidget* SettingsPage::build_proxy_service() {
    auto* group = new QGroupBox(QStringLiteral("代理IP自动识别与白名单"));
    auto* form = new QFormLayout(group);
    const ProxyServiceConfig config = store_.proxy_service_config();
    proxy_service_enabled_check = new QCheckBox(QStringLiteral("启用本软件代理自动白名单（第三方代理不经过后台）"), group);
    proxy_service_enabled_check->setChecked(config.enabled);
    proxy_service_enabled_check->setAccessibleName(proxy_service_enabled_check->text());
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
    waiting(test_proxy_service_button, PROXY_TEST_PENDING_TIP);
    connect(save_proxy_service_button, &QPushButton::clicked, this, [this] { save_proxy_service_settings(true); });
    // Enter in the address saves, as the group's primary button does.
    connect(proxy_service_url_edit, &QLineEdit::returnPressed, this, [this] { save_proxy_service_settings(true); });
    row->addWidget(save_proxy_service_button);
    row->addWidget(test_proxy_service_button);
    row->addStretch();
    form->addRow(row);
    return group;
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

    ai_config_table = readable_table(new QTableWidget(AI_PROVIDER_COUNT, 6, group));
    ai_config_table->setAccessibleName(QStringLiteral("AI 文案接口"));
    ai_config_table->setHorizontalHeaderLabels({QStringLiteral("启用"), QStringLiteral("平台"), QStringLiteral("API 地址"),
                                                QStringLiteral("API Key"), QStringLiteral("模型"),
                                                QStringLiteral("连接测试")});
    ai_config_table->verticalHeader()->setVisible(false);
    ai_config_table->setMinimumHeight(260);
    ai_config_table->setTabKeyNavigation(false);
    ai_config_table->setSelectionMode(QAbstractItemView::NoSelection);
    QHeaderView* header = ai_config_table->horizontalHeader();
    const int fixed[][2] = {{0, 70}, {1, 120}, {5, 130}};
    for (const auto& [column, width] : fixed) {
        header->setSectionResizeMode(column, QHeaderView::Fixed);
        ai_config_table->setColumnWidth(column, width);
    }
    for (int column = 2; column <= 4; ++column) header->setSectionResizeMode(column, QHeaderView::Stretch);

    const Json stored = store_.ai_copy_configs();
    for (int row = 0; row < AI_PROVIDER_COUNT; ++row) {
        const std::string provider = AI_PROVIDERS[row];
        const QString name = qs(provider);
        const Json record = stored_provider(stored, provider);
        AiConfigControls controls;

        auto* cell = new QWidget;
        auto* centre = new QHBoxLayout(cell);
        centre->setContentsMargins(0, 0, 0, 0);
        centre->setAlignment(Qt::AlignCenter);
        controls.enabled = new QCheckBox(cell);
        const auto on = record.find("enabled");
        controls.enabled->setChecked(on != record.end() && on->is_boolean() && on->get<bool>());
        controls.enabled->setAccessibleName(QStringLiteral("启用 ") + name);
        centre->addWidget(controls.enabled);
        ai_config_table->setCellWidget(row, 0, cell);

        auto* provider_item = new QTableWidgetItem(name);
        ai_config_table->setItem(row, 1, provider_item);

        controls.api_url = new QLineEdit(qs(text_field(record, "api_url")));
        controls.api_url->setAccessibleName(name + QStringLiteral(" API 地址"));
        controls.api_key = new QLineEdit;
        controls.api_key->setEchoMode(QLineEdit::Password);
        controls.api_key->setPlaceholderText(QStringLiteral("用户自己的 API Key"));
        controls.api_key->setAccessibleName(name + QStringLiteral(" API Key"));
        controls.model = new QLineEdit(qs(text_field(record, "model")));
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
            ai_config_table->setCellWidget(row, column, holder);
        };
        place(2, controls.api_url);
        place(3, controls.api_key);
        place(4, controls.model);
        place(5, controls.test_button);
        for (QWidget* control : std::initializer_list<QWidget*>{controls.enabled, controls.api_url, controls.api_key,
                                                               controls.model, controls.test_button}) {
            waiting(control, AI_COPY_PENDING_TIP);
        }
        ai_config_controls.push_back(controls);
    }
    box->addWidget(ai_config_table);

    auto* row = new QHBoxLayout;
    save_ai_button = named_button(QStringLiteral("保存 AI 文案设置"), "primary");
    waiting(save_ai_button, AI_COPY_PENDING_TIP);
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
    waiting(start_publish_button, RUN_QUEUE_PENDING_TIP);
    waiting(stop_tasks_button, RUN_QUEUE_PENDING_TIP);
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

bool SettingsPage::save_proxy_service_settings(bool show_message) {
    try {
        store_.set_proxy_service_config(proxy_service_enabled_check->isChecked(),
                                        proxy_service_url_edit->text().toStdString(), DEFAULT_MANAGED_PROXY_USERNAME);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("代理授权设置无效"), qs(error.what()));
        return false;
    }
    emit proxy_service_saved();
    proxy_service_status_label->setText(u8(store_.proxy_service_config().enabled ? PROXY_SAVED_ENABLED
                                                                                  : PROXY_SAVED_DISABLED));
    if (show_message) prompt_.information(this, QStringLiteral("保存成功"), proxy_service_status_label->text());
    return true;
}

}  // namespace orvane
