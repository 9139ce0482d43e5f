#include "gui/accounts/accounts_page.h"

#include "gui/accounts/add_account_dialog.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/accounts/group_management_dialog.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/ui_signals.h"
#include "gui/widgets/widgets.h"
#include "common/app_info.h"
#include "platform/paths.h"
#include "store/json_store.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

namespace fs = std::filesystem;

namespace orvane {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

constexpr int PROFILE_ROLE = Qt::UserRole + 1;
constexpr int COLUMN_WIDTHS[] = {54, 110, 110, 80, 110, 130, 130, 80};
const char* REREAD_TEXT = "重新读取账号信息";
// The older edition's product family folder, beside ours.
const char* LEGACY_FAMILY_FOLDER = "Orvane";

void disable(QPushButton* button, const QString& why) {
    button->setEnabled(false);
    button->setToolTip(why);
}

QTableWidgetItem* text_item(const std::string& text) {
    auto* item = new QTableWidgetItem(qs(text));
    item->setFlags(item->flags() & ~Qt::ItemIsEditable);
    return item;
}

}  // namespace

AccountInfoReadWorker::AccountInfoReadWorker(std::function<Account(const Account&)> reread, Account account,
                                             QObject* parent)
    : QThread(parent), reread_(std::move(reread)), account_(std::move(account)) {
    register_gui_metatypes();
}

void AccountInfoReadWorker::run() {
    try {
        emit succeeded(QVariant::fromValue(reread_(account_)));
    } catch (const std::exception& error) {
        emit failed(QString::fromUtf8(error.what()));
    } catch (...) {
        emit failed(QStringLiteral("读取账号信息失败"));
    }
}

AccountsPage::AccountsPage(JsonStore& store, AccountActions actions, Prompt& prompt, fs::path app_dir,
                           QWidget* parent)
    : QWidget(parent), store_(store), actions_(std::move(actions)), prompt_(prompt), app_dir_(std::move(app_dir)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    auto* toolbar = new QHBoxLayout;
    toolbar->setSpacing(10);
    toolbar->addWidget(new QLabel(QStringLiteral("账号分组")));
    account_group = new QComboBox;
    account_group->setMinimumWidth(170);
    toolbar->addWidget(account_group);
    group_manager_button = new QPushButton(QStringLiteral("分组管理"));
    toggle_all_button = new QPushButton(QStringLiteral("全选 / 取消"));
    toggle_all_button->setToolTip(QStringLiteral("第一次点击全选当前页，第二次点击取消当前页。跨页选择会一直保留。"));
    batch_group_button = new QPushButton(QStringLiteral("修改分组"));
    proxy_manager_button = new QPushButton(QStringLiteral("代理IP管理"));
    add_account_button = new QPushButton(QStringLiteral("＋ 添加账号"));
    add_account_button->setObjectName(QStringLiteral("primary"));
    import_button = new QPushButton(QStringLiteral("导入旧版TikTok账号"));
    import_button->setMinimumWidth(250);
    reread_button = new QPushButton(QString::fromUtf8(REREAD_TEXT));
    for (auto* button : {group_manager_button, toggle_all_button, batch_group_button, proxy_manager_button}) {
        toolbar->addWidget(button);
    }
    toolbar->addStretch();
    for (auto* button : {add_account_button, import_button, reread_button}) toolbar->addWidget(button);
    layout->addLayout(toolbar);

    account_table = readable_table(new QTableWidget(0, 10));
    account_table->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("TikTok昵称"), QStringLiteral("TikTok账号"), QStringLiteral("粉丝"),
         QStringLiteral("账号分组"), QStringLiteral("登录状态"), QStringLiteral("代理状态"), QStringLiteral("端口"),
         QStringLiteral("账号目录"), QStringLiteral("账号操作")});
    auto* header = account_table->horizontalHeader();
    for (int c = 0; c < 8; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Interactive);
        account_table->setColumnWidth(c, COLUMN_WIDTHS[c]);
    }
    header->setSectionResizeMode(8, QHeaderView::Stretch);
    header->setSectionResizeMode(9, QHeaderView::Fixed);
    account_table->setColumnWidth(9, 310);
    account_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    account_table->verticalHeader()->setVisible(false);
    account_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    account_table->setSelectionMode(QAbstractItemView::SingleSelection);
    account_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // The sheet's cell padding also shrinks the row widgets' area, and its
    // 48-pixel buttons would not fit a 60-pixel row; texts stay centred.
    account_table->setStyleSheet(
        QStringLiteral("QTableWidget::item { padding: 0px 8px; } QPushButton { min-height: 40px; }"));
    layout->addWidget(account_table, 1);

    account_pagination = new PaginationBar(15, {15, 30, 50, 100, 0});
    layout->addWidget(account_pagination);

    connect(account_group, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this](int) { account_filter_changed(); });
    connect(account_pagination, &PaginationBar::changed, this, &AccountsPage::refresh_account_table);
    connect(group_manager_button, &QPushButton::clicked, this, &AccountsPage::open_group_manager);
    connect(toggle_all_button, &QPushButton::clicked, this, &AccountsPage::toggle_all_account_checks);
    connect(batch_group_button, &QPushButton::clicked, this, &AccountsPage::batch_set_account_group);
    connect(proxy_manager_button, &QPushButton::clicked, this, &AccountsPage::open_proxy_manager);
    connect(add_account_button, &QPushButton::clicked, this, &AccountsPage::add_account);
    connect(import_button, &QPushButton::clicked, this, &AccountsPage::import_legacy_accounts);
    connect(reread_button, &QPushButton::clicked, this, &AccountsPage::reread_selected_account);

    if (!actions_.close_profile_chrome) {
        disable(batch_group_button, QStringLiteral("当前版本无法关闭账号浏览器，暂不能修改分组"));
    }
    if (!actions_.open_proxy_manager) disable(proxy_manager_button, QStringLiteral("代理IP管理尚未就绪"));
    if (!actions_.create_and_launch) disable(add_account_button, QStringLiteral("当前版本尚不能创建账号环境"));
    if (!actions_.import_legacy_accounts) disable(import_button, QStringLiteral("当前版本尚不能导入旧版账号"));
    if (!actions_.reread_account_from_current_page) {
        disable(reread_button, QStringLiteral("当前版本尚不能读取账号信息"));
    }
    built_ = true;
}

AccountsPage::~AccountsPage() {
    // A running re-read reports to this page; wait for it rather than let
    // the thread object die under it.
    if (account_info_worker) {
        account_info_worker->disconnect(this);
        account_info_worker->wait();
    }
}

std::string AccountsPage::filter_text() const {
    if (!built_ || account_group->count() == 0) return ALL_ACCOUNTS_FILTER;
    return account_group->currentText().toStdString();
}

void AccountsPage::refresh_accounts() {
    const std::string remembered = filter_text();
    const auto entries = group_filter_entries(store_.groups());
    const std::string restored = restored_filter(entries, remembered);
    {
        QSignalBlocker block(account_group);
        account_group->clear();
        for (const auto& entry : entries) account_group->addItem(qs(entry));
        account_group->setCurrentIndex(account_group->findText(qs(restored)));
    }
    refresh_account_table();
    emit refreshed();
}

void AccountsPage::account_filter_changed() {
    account_pagination->reset();
    refresh_account_table();
}

void AccountsPage::refresh_account_table() {
    const auto accounts = store_.accounts();
    selection_.sync(accounts);
    const auto visible = account_pagination->page_slice(filter_accounts(accounts, filter_text()));
    const ProxyLookup proxies(store_.proxies());

    for (int r = 0; r < account_table->rowCount(); ++r) {
        if (auto* cell = account_table->cellWidget(r, 0)) {
            for (auto* box : cell->findChildren<QCheckBox*>()) box->blockSignals(true);
        }
    }
    account_table->setUpdatesEnabled(false);
    account_table->setRowCount(0);
    account_table->setRowCount(static_cast<int>(visible.size()));
    for (int r = 0; r < static_cast<int>(visible.size()); ++r) {
        const Account& account = visible[r];
        auto* check_item = text_item({});
        check_item->setData(PROFILE_ROLE, qs(account.profile_dir));
        account_table->setItem(r, 0, check_item);
        account_table->setCellWidget(r, 0, make_check_cell(account.profile_dir, selection_.is_checked(account.profile_dir)));
        // Narrow columns elide; the tooltip keeps the whole text readable.
        const std::string texts[] = {account.name, account.tiktok_id, account.followers, normalize_group(account.group)};
        for (int c = 0; c < 4; ++c) {
            auto* item = text_item(texts[c]);
            item->setToolTip(qs(texts[c]));
            account_table->setItem(r, c + 1, item);
        }
        const CellLook status = account_status_cell(account);
        const CellLook proxy = account_proxy_cell(store_.effective_proxy_id(account), proxies);
        int column = 5;
        for (const CellLook* look : {&status, &proxy}) {
            auto* item = text_item(look->text);
            item->setToolTip(qs(look->tooltip));
            if (!look->color.empty()) item->setForeground(QColor(qs(look->color)));
            account_table->setItem(r, column++, item);
        }
        account_table->setItem(r, 7, text_item(std::to_string(account.port)));
        auto* dir_item = text_item(account.profile_dir);
        dir_item->setToolTip(qs(account.profile_dir));
        account_table->setItem(r, 8, dir_item);
        account_table->setCellWidget(r, 9, make_button_cell(account.profile_dir));
    }
    account_table->setUpdatesEnabled(true);
}

QWidget* AccountsPage::make_check_cell(const std::string& profile_dir, bool checked) {
    auto* cell = new QWidget;
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setAlignment(Qt::AlignCenter);
    auto* box = new QCheckBox;
    box->setChecked(checked);
    row->addWidget(box);
    connect(box, &QCheckBox::toggled, this,
            [this, profile_dir](bool on) { account_check_changed(profile_dir, on); });
    return cell;
}

QWidget* AccountsPage::make_button_cell(const std::string& profile_dir) {
    auto* cell = new QWidget;
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(8);
    auto* open = new QPushButton(QStringLiteral("进入创作者中心"));
    open->setMinimumWidth(196);
    auto* remove = new QPushButton(QStringLiteral("删除"));
    remove->setObjectName(QStringLiteral("danger"));
    remove->setMinimumWidth(78);
    for (auto* button : {open, remove}) row->addWidget(button);
    connect(open, &QPushButton::clicked, this, [this, profile_dir] { open_account_by_profile(profile_dir); });
    connect(remove, &QPushButton::clicked, this, [this, profile_dir] { delete_account_by_profile(profile_dir); });
    if (!actions_.open_visual) disable(open, QStringLiteral("当前版本尚不能打开账号浏览器"));
    if (!actions_.delete_account) disable(remove, QStringLiteral("当前版本尚不能删除账号"));
    return cell;
}

std::string AccountsPage::row_profile(int row) const {
    auto* item = account_table->item(row, 0);
    return item ? item->data(PROFILE_ROLE).toString().toStdString() : std::string();
}

bool AccountsPage::row_checked(int row) const {
    auto* cell = account_table->cellWidget(row, 0);
    auto* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
    return box && box->isChecked();
}

void AccountsPage::set_row_checked(int row, bool checked) {
    auto* cell = account_table->cellWidget(row, 0);
    if (auto* box = cell ? cell->findChild<QCheckBox*>() : nullptr) box->setChecked(checked);
}

QPushButton* AccountsPage::row_button(int row, int which) const {
    auto* cell = account_table->cellWidget(row, 9);
    if (!cell) return nullptr;
    auto buttons = cell->findChildren<QPushButton*>();
    return which >= 0 && which < buttons.size() ? buttons[which] : nullptr;
}

void AccountsPage::account_check_changed(const std::string& profile_dir, bool checked) {
    selection_.set_checked(profile_dir, checked);
}

void AccountsPage::toggle_all_account_checks() {
    std::vector<std::string> visible;
    std::vector<QCheckBox*> boxes;
    for (int r = 0; r < account_table->rowCount(); ++r) {
        auto* cell = account_table->cellWidget(r, 0);
        auto* box = cell ? cell->findChild<QCheckBox*>() : nullptr;
        const std::string profile = row_profile(r);
        if (!box || profile.empty()) continue;
        visible.push_back(profile);
        boxes.push_back(box);
    }
    const bool tick = selection_.toggle(visible);
    for (auto* box : boxes) {
        QSignalBlocker block(box);
        box->setChecked(tick);
    }
}

std::vector<Account> AccountsPage::selected_accounts() const {
    return selection_.selected_accounts(store_.accounts());
}

void AccountsPage::batch_set_account_group() {
    const auto chosen = selected_accounts();
    if (chosen.empty()) {
        prompt_.information(this, QStringLiteral("未选择账号"), QStringLiteral("请先勾选需要重新设置分组的账号。"));
        return;
    }
    const std::string filter = filter_text();
    BatchGroupDialog dialog(store_.groups(), static_cast<int>(chosen.size()),
                            filter == ALL_ACCOUNTS_FILTER ? std::string() : filter, this);
    if (prompt_.exec_dialog(&dialog) != QDialog::Accepted) return;
    const std::string group = dialog.selected_group();
    std::set<std::string> profiles;
    for (const auto& account : chosen) {
        if (actions_.close_profile_chrome) actions_.close_profile_chrome(account.profile_dir);
        profiles.insert(account.profile_dir);
    }
    try {
        store_.set_accounts_group(profiles, group);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("设置失败"), QString::fromUtf8(error.what()));
        return;
    }
    refresh_accounts();
    prompt_.information(this, QStringLiteral("设置完成"),
                        QStringLiteral("已将 %1 个账号移动到“%2”。").arg(profiles.size()).arg(qs(group)));
}

void AccountsPage::add_account() {
    AddAccountDialog dialog(actions_, groups_for_new_account(store_.groups(), filter_text()), prompt_, this);
    prompt_.exec_dialog(&dialog);
    refresh_accounts();
}

fs::path AccountsPage::legacy_config_path() const {
    fs::path base = app_dir_;
    for (int i = 0; i < 3; ++i) base = base.parent_path();
    return base / LEGACY_FAMILY_FOLDER / path_from_text("OrvaneTikTok发布软件") / "ini" / "config.json";
}

void AccountsPage::import_legacy_accounts() {
    if (!actions_.import_legacy_accounts) return;
    int count = 0;
    try {
        count = actions_.import_legacy_accounts(path_text(legacy_config_path()));
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("导入失败"), QString::fromUtf8(error.what()));
        return;
    }
    prompt_.information(this, QStringLiteral("导入完成"),
                        QStringLiteral("成功导入 %1 个旧版账号。已有同名账号会自动跳过。").arg(count));
    refresh_accounts();
}

namespace {

std::optional<Account> find_by_profile(const std::vector<Account>& accounts, const std::string& profile_dir) {
    for (const auto& account : accounts) {
        if (account.profile_dir == profile_dir) return account;
    }
    for (const auto& account : accounts) {
        if (same_path(account.profile_dir, profile_dir)) return account;
    }
    return std::nullopt;
}

}  // namespace

void AccountsPage::open_account_by_profile(const std::string& profile_dir) {
    auto account = find_by_profile(store_.accounts(), profile_dir);
    if (!account) {
        prompt_.warning(this, QStringLiteral("账号不存在"), QStringLiteral("该账号记录已经不存在，请刷新后重试。"));
        return;
    }
    if (!actions_.open_visual) return;
    try {
        actions_.open_visual(*account);
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("打开失败"), QString::fromUtf8(error.what()));
    }
}

void AccountsPage::delete_account_by_profile(const std::string& profile_dir) {
    auto account = find_by_profile(store_.accounts(), profile_dir);
    if (!account) {
        refresh_accounts();
        return;
    }
    if (!actions_.delete_account) return;
    const QString name = qs(account->name);
    if (!prompt_.question(this, QStringLiteral("删除账号"),
                          QStringLiteral("确定删除账号“%1”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。")
                              .arg(name))) {
        return;
    }
    try {
        actions_.delete_account(*account);
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("删除失败"), QString::fromUtf8(error.what()));
        return;
    }
    refresh_accounts();
    prompt_.information(this, QStringLiteral("删除完成"), QStringLiteral("账号“%1”及其浏览器分身已删除。").arg(name));
}

void AccountsPage::reread_selected_account() {
    const int row = account_table->currentRow();
    if (row < 0) {
        prompt_.information(this, QStringLiteral("请选择账号"), QStringLiteral("请先点击选择一个账号。"));
        return;
    }
    auto* name_item = account_table->item(row, 1);
    const std::string nickname = name_item ? name_item->text().toStdString() : std::string();
    std::optional<Account> account;
    for (const auto& candidate : store_.accounts()) {
        if (candidate.name == nickname) {
            account = candidate;
            break;
        }
    }
    if (!account) return;
    if (account_info_worker) {
        prompt_.information(this, QStringLiteral("正在读取"), QStringLiteral("已有账号正在读取信息，请稍候。"));
        return;
    }
    if (!actions_.reread_account_from_current_page) return;
    reread_button->setEnabled(false);
    reread_button->setText(QStringLiteral("正在读取…"));
    account_info_worker = new AccountInfoReadWorker(actions_.reread_account_from_current_page, *account);
    connect(account_info_worker, &AccountInfoReadWorker::succeeded, this, &AccountsPage::reread_succeeded,
            Qt::QueuedConnection);
    connect(account_info_worker, &AccountInfoReadWorker::failed, this, &AccountsPage::reread_failed,
            Qt::QueuedConnection);
    connect(account_info_worker, &QThread::finished, account_info_worker, &QObject::deleteLater);
    account_info_worker->start();
}

void AccountsPage::restore_reread_button() {
    if (account_info_worker) {
        account_info_worker->wait();
        account_info_worker = nullptr;
    }
    reread_button->setEnabled(true);
    reread_button->setText(QString::fromUtf8(REREAD_TEXT));
}

void AccountsPage::reread_succeeded(const QVariant& value) {
    restore_reread_button();
    const Account account = value.value<Account>();
    refresh_accounts();
    prompt_.information(this, QStringLiteral("读取完成"),
                        QStringLiteral("TikTok昵称：%1\nTikTok账号：%2\n粉丝：%3")
                            .arg(qs(account.name), qs(account.tiktok_id), qs(account.followers)));
    emit reread_ended(true);
}

void AccountsPage::reread_failed(const QString& message) {
    restore_reread_button();
    prompt_.warning(this, QStringLiteral("读取失败"),
                    message + QStringLiteral("\n\n现有创作者中心页面不会被刷新或关闭。请确认页面已完全加载后再重试。"));
    emit reread_ended(false);
}

void AccountsPage::open_proxy_manager() {
    if (!actions_.open_proxy_manager) return;
    actions_.open_proxy_manager();
    refresh_accounts();
}

void AccountsPage::open_group_manager() {
    GroupManagementDialog dialog(store_, actions_.close_profile_chrome, prompt_, this);
    prompt_.exec_dialog(&dialog);
    refresh_accounts();
}

}  // namespace orvane
