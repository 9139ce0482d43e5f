#include "gui/accounts/group_management_dialog.h"

#include "gui/widgets/row_actions_accessible.h"

#include "common/app_error.h"

#include "accounts/group_table_model.h"
#include "common/text.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/screen_fit.h"
#include "gui/widgets/text.h"
#include "store/json_store.h"

#include <QApplication>
#include <QEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QWhatsThis>

#include <algorithm>

namespace orvane {

namespace {

// Item data role under which each text cell carries its group's name, so a row can be traced back
// to its group from the item alone. Roles from Qt::UserRole up are free for application data.
constexpr int GROUP_ROLE = Qt::UserRole + 1;
// The city column is wider than laid out (116) so that "美国 · 洛杉矶"
// stays on one line.
constexpr int COLUMN_WIDTHS[] = {162, 66, 104, 140, 128, 200, 358};

}  // namespace

GroupManagementDialog::GroupManagementDialog(JsonStore& store, CloseProfileChrome close_profile_chrome,
                                             Prompt& prompt, QWidget* parent)
    : QDialog(parent), store_(store), close_profile_chrome_(std::move(close_profile_chrome)), prompt_(prompt),
      current_group_(DEFAULT_GROUP) {
    setModal(true);
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("账号分组管理"));
    setWindowFlag(Qt::WindowContextHelpButtonHint, true);
    fit_to_screen(this, QSize(1340, 840), QSize(1180, 700));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 20, 24, 20);
    layout->setSpacing(14);
    auto* title_row = new QHBoxLayout;
    auto* heading = new QLabel(QStringLiteral("账号分组管理"));
    heading->setObjectName(QStringLiteral("title"));
    title_row->addWidget(heading);
    title_row->addStretch();
    done_button = new QPushButton(QStringLiteral("完成"));
    done_button->setMinimumWidth(100);
    // No button of the dialog answers Enter by itself: Enter in the name
    // field creates the group instead of closing the dialog.
    done_button->setAutoDefault(false);
    connect(done_button, &QPushButton::clicked, this, &QDialog::accept);
    title_row->addWidget(done_button);
    layout->addLayout(title_row);

    auto* box = new QGroupBox(QStringLiteral("分组列表"));
    auto* box_layout = new QVBoxLayout(box);
    auto* name_row = new QHBoxLayout;
    auto* name_label = new QLabel(QStringLiteral("新分组名称"));
    name_row->addWidget(name_label);
    name_edit = new QLineEdit;
    name_edit->setAccessibleName(QStringLiteral("新分组名称"));
    name_label->setBuddy(name_edit);
    connect(name_edit, &QLineEdit::returnPressed, this, &GroupManagementDialog::create_group);
    name_edit->setMinimumHeight(46);
    name_edit->setPlaceholderText(QStringLiteral("输入分组名称"));
    name_row->addWidget(name_edit, 1);
    create_button = new QPushButton(QStringLiteral("＋ 新建分组"));
    create_button->setObjectName(QStringLiteral("primary"));
    create_button->setAutoDefault(false);
    create_button->setAccessibleName(QStringLiteral("新建分组"));
    connect(create_button, &QPushButton::clicked, this, &GroupManagementDialog::create_group);
    name_row->addWidget(create_button);
    box_layout->addLayout(name_row);

    group_table = new QTableWidget(0, 7);
    // The row buttons over the accessibility bus, named with the group; a row
    // offers one of the two proxy switches.
    expose_row_actions(group_table, 6, 0,
                       {QStringLiteral("修改"), QStringLiteral("设置代理"), QStringLiteral("启用代理"),
                        QStringLiteral("停用代理"), QStringLiteral("删除")},
                       {}, QStringLiteral("分组"));
    group_table->setHorizontalHeaderLabels({QStringLiteral("账号分组名称"), QStringLiteral("账号数"),
                                            QStringLiteral("是否启用代理"), QStringLiteral("代理城市"),
                                            QStringLiteral("实际出口IP"), QStringLiteral("检测时间/有效期"),
                                            QStringLiteral("操作")});
    for (int c = 0; c < 7; ++c) {
        group_table->horizontalHeader()->setSectionResizeMode(c, QHeaderView::Fixed);
        group_table->setColumnWidth(c, COLUMN_WIDTHS[c]);
    }
    // The operations column runs to the table's edge: no empty header block
    // right of "操作" when the dialog is wider than the columns.
    group_table->horizontalHeader()->setStretchLastSection(true);
    group_table->setAccessibleName(QStringLiteral("分组列表"));
    group_table->setTabKeyNavigation(false);
    group_table->setWordWrap(true);
    // The fixed widths and 54-pixel rows hold two lines only with a smaller
    // face and tighter cell padding than the application's table style.
    group_table->setStyleSheet(QStringLiteral(
        "QTableWidget { font-size: 16px; } QTableWidget::item { padding: 2px 6px; } "
        "QHeaderView::section { font-size: 16px; padding: 4px 2px; } QPushButton { min-height: 36px; font-size: 16px; "
        "padding: 0px 6px; }"));
    group_table->verticalHeader()->setDefaultSectionSize(54);
    group_table->verticalHeader()->setMinimumSectionSize(54);
    group_table->verticalHeader()->setVisible(false);
    group_table->horizontalHeader()->setMinimumHeight(44);
    group_table->setFixedHeight(590);
    group_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    group_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    connect(group_table, &QTableWidget::cellClicked, this, [this](int row, int) { select_group_row(row); });
    box_layout->addWidget(group_table);
    layout->addWidget(box);
    layout->addStretch();

    qApp->installEventFilter(this);
    refresh_groups();
}

// Picks the group to show: the preferred name, else the current one, else the default. A name the
// store does not list falls back to the default, so current_group_ does not keep a group that is
// gone. After renaming A to B, for example, refresh_groups("B") moves the selection along with the
// new name. The field is left blank for the default group, which lets the placeholder show.
void GroupManagementDialog::refresh_groups(const std::string& preferred) {
    const auto groups = store_.groups();
    std::string chosen = !preferred.empty() ? preferred : (!current_group_.empty() ? current_group_ : DEFAULT_GROUP);
    if (std::find(groups.begin(), groups.end(), chosen) == groups.end()) chosen = DEFAULT_GROUP;
    current_group_ = chosen;
    refresh_group_table();
    name_edit->setText(current_group_ == DEFAULT_GROUP ? QString() : qs(current_group_));
}

// Throws all rows away and builds them again from the store. This also replaces the row buttons,
// including one whose click led here, so a button pointer must not be kept across a refresh;
// row_button() finds the new one.
void GroupManagementDialog::refresh_group_table() {
    const auto rows = group_rows(store_);
    group_table->clearContents();
    group_table->setRowCount(static_cast<int>(rows.size()));
    // A std::function is true when it holds something to call. Without a way to close browsers,
    // the two proxy buttons of each row are disabled further down, while renaming and deleting
    // stay available.
    const bool can_change_proxy = static_cast<bool>(close_profile_chrome_);
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const GroupRow& row = rows[r];
        const std::string texts[] = {row.name,     std::to_string(row.account_count), row.proxy_enabled_text,
                                     row.city,     row.exit_ip,                      row.checked_text};
        for (int c = 0; c < 6; ++c) {
            auto* item = new QTableWidgetItem(qs(texts[c]));
            item->setData(GROUP_ROLE, qs(row.name));
            group_table->setItem(r, c, item);
        }
        auto* cell = new QWidget;
        auto* buttons = new QHBoxLayout(cell);
        buttons->setContentsMargins(6, 4, 6, 4);
        buttons->setSpacing(6);
        // The click handlers capture this copy, because `rows` is gone by the time a button is
        // pressed.
        const std::string group = row.name;
        // Creates one button and connects it to a member function that takes the group name. The
        // slot is a pointer to member, hence the (this->*slot)(group) call.
        auto add = [&](const QString& text, int width, auto slot) {
            auto* button = new QPushButton(text);
            button->setMinimumWidth(width);
            button->setAutoDefault(false);
            button->setAccessibleName(text);
            button->setAccessibleDescription(QStringLiteral("分组：%1").arg(qs(group)));
            connect(button, &QPushButton::clicked, this, [this, group, slot] { (this->*slot)(group); });
            buttons->addWidget(button);
            return button;
        };
        // The order of these four calls is the index that row_button() takes: 0 renames, 1 binds a
        // proxy, 2 toggles it, 3 deletes.
        add(QStringLiteral("修改"), 64, &GroupManagementDialog::rename_group);
        auto* bind = add(QStringLiteral("设置代理"), 98, &GroupManagementDialog::bind_group_proxy);
        auto* toggle = add(qs(row.toggle_text()), 96, &GroupManagementDialog::toggle_group_proxy);
        auto* remove = add(QStringLiteral("删除"), 64, &GroupManagementDialog::delete_group);
        buttons->addStretch();
        remove->setEnabled(row.deletable);
        if (!row.deletable) remove->setToolTip(QStringLiteral("“未分组”是系统默认分组，不能删除"));
        if (!can_change_proxy) {
            for (auto* b : {bind, toggle}) {
                b->setEnabled(false);
                b->setToolTip(QStringLiteral("当前版本无法关闭账号浏览器，暂不能更改分组代理"));
            }
        }
        group_table->setCellWidget(r, 6, cell);
    }
}

// Finds the row whose first cell carries the group name and returns the button at position `which`
// among the cell's direct children, in the order they were added. An unknown group or an index
// outside the row's buttons gives nullptr.
QPushButton* GroupManagementDialog::row_button(const std::string& group, int which) const {
    for (int r = 0; r < group_table->rowCount(); ++r) {
        auto* item = group_table->item(r, 0);
        if (!item || item->data(GROUP_ROLE).toString().toStdString() != group) continue;
        auto* cell = group_table->cellWidget(r, 6);
        if (!cell) return nullptr;
        auto buttons = cell->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        return which >= 0 && which < buttons.size() ? buttons[which] : nullptr;
    }
    return nullptr;
}

// Makes the clicked row's group current. A row without an item in its first column is ignored, and
// the default group leaves the name field blank, as in refresh_groups().
void GroupManagementDialog::select_group_row(int row) {
    auto* item = group_table->item(row, 0);
    if (!item) return;
    current_group_ = item->data(GROUP_ROLE).toString().toStdString();
    name_edit->setText(current_group_ == DEFAULT_GROUP ? QString() : qs(current_group_));
}

void GroupManagementDialog::create_group() {
    const std::string name = trim(name_edit->text().toStdString());
    try {
        store_.add_group(name);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("无法新建分组"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("新建分组：%1").arg(qs(name)));
    refresh_groups(name);
}

void GroupManagementDialog::rename_group(const std::string& group) {
    if (group == DEFAULT_GROUP) {
        prompt_.information(this, QStringLiteral("不能修改"), QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    auto answer = prompt_.text_input(this, QStringLiteral("修改分组名称"), QStringLiteral("新的分组名称"), qs(group));
    if (!answer) return;
    const std::string new_name = trim(answer->toStdString());
    try {
        store_.rename_group(group, new_name);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("无法重命名"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("重命名分组：“%1”改为“%2”").arg(qs(group), qs(new_name)));
    refresh_groups(new_name);
}

void GroupManagementDialog::delete_group(const std::string& group) {
    if (group == DEFAULT_GROUP) {
        prompt_.information(this, QStringLiteral("不能删除"), QStringLiteral("“未分组”是系统默认分组。"));
        return;
    }
    if (!prompt_.question(this, QStringLiteral("删除分组"),
                          QStringLiteral("确定删除“%1”吗？该分组账号会移入“未分组”，账号数据不会删除。").arg(qs(group)),
                          DefaultAnswer::No)) {
        return;
    }
    try {
        store_.delete_group(group);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("无法删除"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("删除分组：%1（账号移入“未分组”）").arg(qs(group)));
    refresh_groups(DEFAULT_GROUP);
}

void GroupManagementDialog::set_log(std::function<void(const QString&)> log) { log_ = std::move(log); }

// Does nothing until set_log() has supplied a target; calling an empty std::function would throw.
void GroupManagementDialog::log(const QString& line) {
    if (log_) log_(line);
}

// Makes one job per browser profile of the group. Each job holds its own copies of the callback
// and the profile, so it does not depend on this function's locals. A group without profiles gives
// an empty job list, and `then` is passed on all the same.
void GroupManagementDialog::close_group_browsers(const std::string& group, std::function<void()> then) {
    // Returns without running `then`, so no proxy change is stored when browsers cannot be closed.
    if (!close_profile_chrome_) return;
    std::vector<std::function<void()>> closes;
    for (const auto& profile : group_profiles(store_, group)) {
        closes.push_back([close = close_profile_chrome_, profile] { close(profile); });
    }
    run_in_background(
        this, std::move(closes),
        [group](int done, int total) {
            return QStringLiteral("正在关闭“%1”分组的浏览器（%2 / %3）").arg(qs(group)).arg(done).arg(total);
        },
        8, std::move(then));
}

void GroupManagementDialog::bind_group_proxy(const std::string& group) {
    if (!close_profile_chrome_) return;
    const ProxyChoices choices = proxy_choices(store_, group);
    QStringList labels;
    for (const auto& label : choices.labels) labels << qs(label);
    auto chosen = prompt_.choose_item(this, QStringLiteral("设置“%1”分组代理").arg(qs(group)),
                                      QStringLiteral("选择代理IP"), labels, choices.current);
    if (!chosen || *chosen < 0 || *chosen >= static_cast<int>(choices.proxy_ids.size())) return;
    const std::string proxy_id = choices.proxy_ids[*chosen];
    // A binding the store will refuse closes no browser.
    if (const std::string refusal = group_proxy_refusal(store_, group, proxy_id); !refusal.empty()) {
        prompt_.warning(this, QStringLiteral("代理分配失败"), qs(refusal));
        return;
    }
    try {
        close_group_browsers(group, [&] { store_.set_group_proxy(group, proxy_id); });
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("代理分配失败"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("分组代理：“%1”设置为 %2").arg(qs(group), labels[*chosen]));
    refresh_group_table();
    prompt_.information(this, QStringLiteral("分组代理已保存"),
                        QStringLiteral("“%1”分组的 %2 个现有账号以及今后新增账号，都会统一使用该代理设置。")
                            .arg(qs(group))
                            .arg(group_account_count(store_, group)));
}

void GroupManagementDialog::toggle_group_proxy(const std::string& group) {
    if (!close_profile_chrome_) return;
    const bool enabled = store_.is_group_proxy_enabled(group);
    // Enabling a group without a proxy is refused before its browsers close.
    if (const std::string refusal = group_proxy_toggle_refusal(store_, group, !enabled); !refusal.empty()) {
        prompt_.warning(this, QStringLiteral("无法启用代理"), qs(refusal));
        return;
    }
    try {
        close_group_browsers(group, [&] { store_.set_group_proxy_enabled(group, !enabled); });
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("无法启用代理"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("分组代理：“%1”%2").arg(qs(group), enabled ? QStringLiteral("停用代理") : QStringLiteral("启用代理")));
    refresh_group_table();
}

void GroupManagementDialog::show_group_help() {
    prompt_.information(this, QStringLiteral("分组管理帮助"), QString::fromUtf8(GROUP_HELP_TEXT));
}

// Turns the title bar's help button into the help box. What's This mode is left first, as it would
// otherwise take the operator's next click for itself.
bool GroupManagementDialog::event(QEvent* event) {
    if (event->type() == QEvent::EnterWhatsThisMode) {
        QWhatsThis::leaveWhatsThisMode();
        show_group_help();
        return true;
    }
    return QDialog::event(event);
}

// The title bar's help button announces "What's This?" mode to the
// application rather than to the dialog on some platforms.
bool GroupManagementDialog::eventFilter(QObject* watched, QEvent* event) {
    // The filter sees events meant for other objects and other windows too. Requiring the
    // application object and an active, visible dialog keeps it from answering a help request made
    // elsewhere.
    if (watched == qApp && event->type() == QEvent::EnterWhatsThisMode && isVisible() && isActiveWindow()) {
        QWhatsThis::leaveWhatsThisMode();
        show_group_help();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

}  // namespace orvane
