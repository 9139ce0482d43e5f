#include "gui/accounts/accounts_page.h"

#include "common/app_error.h"

#include "gui/accounts/add_account_dialog.h"
#include "gui/accounts/batch_group_dialog.h"
#include "gui/accounts/group_management_dialog.h"
#include "accounts/group_table_model.h"
#include "common/app_info.h"
#include "gui/widgets/background_work.h"
#include "gui/widgets/pagination_bar.h"
#include "gui/widgets/row_actions_accessible.h"
#include "gui/widgets/text.h"
#include "gui/widgets/ui_signals.h"
#include "gui/widgets/widgets.h"
#include "platform/paths.h"
#include "store/json_store.h"

#include <QComboBox>
#include <QEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTableWidget>
#include <QVBoxLayout>

#include <set>

namespace fs = std::filesystem;

namespace orvane {

namespace {

// Kept on the item in column 0. It ties a visible row to its account, because row numbers change
// with filter and page and nicknames may repeat.
constexpr int PROFILE_ROLE = Qt::UserRole + 1;
// The same folder again, as a dynamic property of the button cell, so that a click needs no row
// number.
constexpr const char* PROFILE_PROPERTY = "profile_dir";
const char* REREAD_TEXT = "重新读取账号信息";
// The older edition's product family folder, beside ours.
const char* LEGACY_FAMILY_FOLDER = "Orvane";
// Positions in the list row_button gets from findChildren. They follow the order in which
// make_button_cell adds the buttons to its layout, so both places must change together.
enum { OPEN_BUTTON = 0, DELETE_BUTTON = 1 };

// The reason goes into the tooltip, so the operator can learn why the button is grey.
void disable(QPushButton* button, const QString& why) {
    button->setEnabled(false);
    button->setToolTip(why);
}

// Profile folders are long and differ at their end: elide in the middle.
class MiddleElideDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base call fills the option from the index first; the elide mode has to be set after it
    // so that nothing there replaces it.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        option->textElideMode = Qt::ElideMiddle;
    }
};

// Returns the cell's item, making it on first use. The flags leave out editing and ticking, and
// the table owns the item after setItem, so the caller must not delete it.
QTableWidgetItem* ensure_item(QTableWidget* table, int row, int column) {
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem;
        item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, column, item);
    }
    return item;
}

// Writes only what differs, since each write to an item signals a change and a refresh goes over
// many unchanged cells. Without a valid colour the foreground becomes an empty QVariant, which
// takes the colour of the row's previous account off a reused item.
void set_text(QTableWidgetItem* item, const QString& text, const QString& tooltip, const QColor& color = {}) {
    if (item->text() != text) item->setText(text);
    if (item->toolTip() != tooltip) item->setToolTip(tooltip);
    const QVariant foreground = color.isValid() ? QVariant(QBrush(color)) : QVariant();
    if (item->data(Qt::ForegroundRole) != foreground) item->setData(Qt::ForegroundRole, foreground);
}

}  // namespace

// Takes its own copies of the function and the account, so the thread does not depend on the
// page's data while it runs.
AccountInfoReadWorker::AccountInfoReadWorker(std::function<Account(const Account&)> reread, Account account,
                                             QObject* parent)
    : QThread(parent), reread_(std::move(reread)), account_(std::move(account)) {
    register_gui_metatypes();
}

void AccountInfoReadWorker::run() {
    try {
        emit succeeded(QVariant::fromValue(reread_(account_)));
    } catch (const std::exception& error) {
        emit failed(qs(operator_message(error)));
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

    // Two halves that sit in one row when the page is wide enough and in two
    // rows (the second right-aligned) at the window's minimum width.
    auto* toolbar_widget = new QWidget;
    toolbar_ = new QGridLayout(toolbar_widget);
    toolbar_->setContentsMargins(0, 0, 0, 0);
    toolbar_->setSpacing(10);
    toolbar_left_ = new QWidget;
    auto* left = new QHBoxLayout(toolbar_left_);
    left->setContentsMargins(0, 0, 0, 0);
    left->setSpacing(10);
    toolbar_right_ = new QWidget;
    auto* right = new QHBoxLayout(toolbar_right_);
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(10);

    auto* filter_label = new QLabel(QStringLiteral("账号分组"));
    left->addWidget(filter_label);
    account_group = new QComboBox;
    account_group->setMinimumWidth(170);
    account_group->setAccessibleName(QStringLiteral("账号分组"));
    filter_label->setBuddy(account_group);
    left->addWidget(account_group);
    group_manager_button = new QPushButton(QStringLiteral("分组管理"));
    toggle_all_button = new QPushButton(QStringLiteral("全选 / 取消"));
    toggle_all_button->setToolTip(QStringLiteral("第一次点击全选当前页，第二次点击取消当前页。跨页选择会一直保留。"));
    batch_group_button = new QPushButton(QStringLiteral("修改分组"));
    proxy_manager_button = new QPushButton(QStringLiteral("代理IP管理"));
    add_account_button = new QPushButton(QStringLiteral("＋ 添加账号"));
    add_account_button->setObjectName(QStringLiteral("primary"));
    add_account_button->setAccessibleName(QStringLiteral("添加账号"));
    import_button = new QPushButton(QStringLiteral("导入旧版TikTok账号"));
    import_button->setMinimumWidth(250);
    reread_button = new QPushButton(QString::fromUtf8(REREAD_TEXT));
    for (auto* button : {group_manager_button, toggle_all_button, batch_group_button, proxy_manager_button}) {
        left->addWidget(button);
    }
    for (auto* button : {add_account_button, import_button, reread_button}) right->addWidget(button);
    for (auto* button : {group_manager_button, toggle_all_button, batch_group_button, proxy_manager_button,
                         import_button, reread_button}) {
        button->setAccessibleName(button->text());
    }
    toolbar_->addWidget(toolbar_left_, 0, 0, Qt::AlignLeft);
    toolbar_->addWidget(toolbar_right_, 0, 1, Qt::AlignRight);
    layout->addWidget(toolbar_widget);

    rehearsal_note = new QLabel(QStringLiteral(
        "演练模式已开启：演练任务自动登录本机模拟的创作者中心，不需要扫码。这里的添加账号、扫码登录和"
        "“进入创作者中心”仍然作用于真实平台和账号的真实浏览器。"));
    rehearsal_note->setObjectName(QStringLiteral("rehearsalNote"));
    rehearsal_note->setWordWrap(true);
    rehearsal_note->setAccessibleName(QStringLiteral("演练模式说明"));
    rehearsal_note->setStyleSheet(QStringLiteral(
        "QLabel#rehearsalNote { background: #fff4e5; color: #8a4b00; border: 1px solid #f0a030;"
        " border-radius: 8px; padding: 8px 14px; }"));
    rehearsal_note->setVisible(false);
    layout->addWidget(rehearsal_note);

    account_table = readable_table(new QTableWidget(0, ACCOUNT_COLUMN_COUNT));
    expose_row_actions(account_table, ACCOUNT_BUTTON_COLUMN, 1,
                       {QStringLiteral("进入创作者中心"), QStringLiteral("删除")},
                       [this](int row) { return ensure_button_cell(row); });
    account_table->setAccessibleName(QStringLiteral("账号列表"));
    account_table->setAccessibleDescription(
        QStringLiteral("空格勾选当前行，回车进入创作者中心，Delete 删除当前行的账号"));
    account_table->setHorizontalHeaderLabels(
        {QStringLiteral("选择"), QStringLiteral("TikTok昵称"), QStringLiteral("TikTok账号"), QStringLiteral("粉丝"),
         QStringLiteral("账号分组"), QStringLiteral("登录状态"), QStringLiteral("代理状态"), QStringLiteral("端口"),
         QStringLiteral("账号目录"), QStringLiteral("账号操作")});
    auto* header = account_table->horizontalHeader();
    header->setStretchLastSection(false);
    header->setMinimumSectionSize(ACCOUNT_COLUMN_WIDTHS[ACCOUNT_FOLDER_COLUMN].least);
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        header->setSectionResizeMode(c, c == ACCOUNT_BUTTON_COLUMN ? QHeaderView::Fixed : QHeaderView::Interactive);
        account_table->setColumnWidth(c, ACCOUNT_COLUMN_WIDTHS[c].laid_out);
    }
    account_table->setItemDelegateForColumn(ACCOUNT_FOLDER_COLUMN, new MiddleElideDelegate(account_table));
    account_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    account_table->verticalHeader()->setVisible(false);
    account_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    account_table->setSelectionMode(QAbstractItemView::SingleSelection);
    account_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab moves on to the pager; the rows answer Space, Enter and Delete.
    account_table->setTabKeyNavigation(false);
    // The sheet's cell padding also shrinks the row widgets' area, and its
    // 48-pixel buttons would not fit a 60-pixel row; texts stay centred. At
    // 16 px the typical nicknames, ids and proxy labels fit their columns
    // and the ten columns fit a window of the minimum width.
    account_table->setStyleSheet(QStringLiteral(
        "QTableWidget { font-size: 16px; } QHeaderView::section { font-size: 16px; padding: 9px 6px; } "
        "QTableWidget::item { padding: 0px 8px; } "
        "QPushButton { min-height: 40px; padding: 0px 10px; font-size: 16px; }"));
    account_table->installEventFilter(this);
    account_table->viewport()->installEventFilter(this);

    layout->addWidget(account_table, 1);

    account_pagination = new PaginationBar(15, {15, 30, 50, 100, 0});
    layout->addWidget(account_pagination);

    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int width) {
        if (fitting_columns_ || column == ACCOUNT_BUTTON_COLUMN) return;
        // The operator's width stays until the program closes; the other
        // columns share what is left.
        dragged_[column] = width;
        fit_columns();
    });
    connect(account_table, &QTableWidget::itemChanged, this, &AccountsPage::item_changed);
    connect(account_table->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { ensure_visible_button_cells(); });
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
        // Cuts the result signals to this page before the wait. The worker's finished connection
        // to its own deleteLater has a different receiver and stays, so the thread object is still
        // released. The wait blocks the GUI thread for as long as the re-read lasts.
        account_info_worker->disconnect(this);
        account_info_worker->wait();
    }
}

void AccountsPage::set_rehearsal_note(bool on) { rehearsal_note->setVisible(on); }

void AccountsPage::set_log(std::function<void(const QString&)> log) { log_ = std::move(log); }

// Lines are dropped silently while no log function has been set.
void AccountsPage::log(const QString& line) {
    if (log_) log_(line);
}

void AccountsPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    arrange_toolbar();
}

// Compares the space both halves ask for with the page's width. With halves of 700 and 480 pixels
// and the spacing of 10, 1190 pixels are needed: a page of 1200 keeps one row, a page of 1180
// takes two.
void AccountsPage::arrange_toolbar() {
    const int needed = toolbar_left_->sizeHint().width() + toolbar_->horizontalSpacing() +
                       toolbar_right_->sizeHint().width();
    place_toolbar_right(toolbar_, toolbar_right_, width() >= needed);
}

// Spreads the viewport's width over the columns, with the widths in dragged_ as the operator's
// wishes. Setting a width or hiding a column makes the header signal a resize, whose handler calls
// back here; the flag stops that recursion.
void AccountsPage::fit_columns() {
    if (fitting_columns_) return;
    fitting_columns_ = true;
    const auto widths = account_column_widths(account_table->viewport()->width(), dragged_);
    for (int c = 0; c < ACCOUNT_COLUMN_COUNT; ++c) {
        // A zero width leaves the column out (the folder at the narrowest).
        const bool hidden = widths[c] == 0;
        // Visibility is settled before the width, because a hidden column has no width to compare
        // or set. A column whose width is no longer zero is shown again by the same line.
        if (account_table->isColumnHidden(c) != hidden) account_table->setColumnHidden(c, hidden);
        if (!hidden && account_table->columnWidth(c) != widths[c]) account_table->setColumnWidth(c, widths[c]);
    }
    fitting_columns_ = false;
}

// A resize is only observed and still reaches its normal handling. The row keys return true, so
// the table does not act on them a second time.
bool AccountsPage::eventFilter(QObject* watched, QEvent* event) {
    if (watched == account_table->viewport() && event->type() == QEvent::Resize) {
        fit_columns();
        ensure_visible_button_cells();
    } else if (watched == account_table && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        const int row = account_table->currentRow();
        // The current row is -1 when no cell is current. A key pressed with a modifier is left to
        // the table's own handling.
        if (row >= 0 && key->modifiers() == Qt::NoModifier) {
            switch (key->key()) {
            case Qt::Key_Space:
                // Goes through the item's check state, so item_changed records the tick in
                // selection_ just as it does for a mouse click.
                set_row_checked(row, !row_checked(row));
                return true;
            case Qt::Key_Return:
            case Qt::Key_Enter:
                press_row_button(OPEN_BUTTON);
                return true;
            case Qt::Key_Delete:
                press_row_button(DELETE_BUTTON);
                return true;
            default:
                break;
            }
        }
    }
    return QWidget::eventFilter(watched, event);
}

void AccountsPage::press_row_button(int which) {
    // Through the button, so that a disabled one stays disabled here too.
    if (auto* button = row_button(account_table->currentRow(), which); button && button->isEnabled()) button->click();
}

// The combo box is still empty at the first refresh; the all-accounts filter stands in for its
// missing text.
std::string AccountsPage::filter_text() const {
    if (!built_ || account_group->count() == 0) return ALL_ACCOUNTS_FILTER;
    return account_group->currentText().toStdString();
}

// Rebuilds the group filter and then the table. The chosen filter is remembered by its text,
// because a group's position can shift when groups are added or removed, and it must be read
// before the list is cleared.
void AccountsPage::refresh_accounts() {
    const std::string remembered = filter_text();
    const auto entries = group_filter_entries(store_.groups());
    const std::string restored = restored_filter(entries, remembered);
    {
        QSignalBlocker block(account_group);
        account_group->clear();
        for (const auto& entry : entries) account_group->addItem(qs(entry));
        // The signals stay blocked up to here: clearing and refilling the list moves the current
        // index, and each move would run account_filter_changed, which resets the pager. The table
        // is therefore refreshed explicitly afterwards.
        account_group->setCurrentIndex(account_group->findText(qs(restored)));
    }
    refresh_account_table();
    emit refreshed();
}

// The page reached under the old filter means nothing for the new one, so the pager is reset
// before the rows are cut.
void AccountsPage::account_filter_changed() {
    account_pagination->reset();
    refresh_account_table();
}

void AccountsPage::refresh_account_table() {
    const auto accounts = store_.accounts();
    // Gets the whole account list, not the filtered page, because ticks on accounts that are out
    // of sight must be kept.
    selection_.sync(accounts);
    // Filter first, then page: the pager has to count the accounts of the chosen group, not all
    // accounts.
    const auto visible = account_pagination->page_slice(filter_accounts(accounts, filter_text()));
    const ProxyLookup proxies(store_.proxies());

    // Rows, their items and their button cells are made once and filled
    // again at every refresh: building hundreds of widgets per refresh was
    // what made a long page slow.
    filling_ = true;
    // Holds back repainting while the rows are refilled one after another.
    account_table->setUpdatesEnabled(false);
    const int rows = static_cast<int>(visible.size());
    if (account_table->rowCount() != rows) account_table->setRowCount(rows);
    for (int r = 0; r < rows; ++r) fill_row(r, visible[r], proxies);
    ensure_visible_button_cells();
    account_table->setUpdatesEnabled(true);
    // Cleared only after the last item is written. Until then item_changed ignores the check
    // states set by fill_row, which would otherwise be taken for ticks by the operator.
    filling_ = false;
}

void AccountsPage::fill_row(int r, const Account& account, const ProxyLookup& proxies) {
    const QString profile = qs(account.profile_dir);
    const QString name = qs(account.name);
    QTableWidgetItem* check = account_table->item(r, 0);
    if (!check) {
        check = new QTableWidgetItem;
        check->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
        account_table->setItem(r, 0, check);
    }
    check->setData(PROFILE_ROLE, profile);
    check->setCheckState(selection_.is_checked(account.profile_dir) ? Qt::Checked : Qt::Unchecked);
    check->setData(Qt::AccessibleTextRole, QStringLiteral("选择 %1").arg(name));
    check->setToolTip(QStringLiteral("勾选“%1”").arg(name));

    // Narrow columns elide; the tooltip keeps the whole text readable.
    const std::string texts[] = {account.name, account.tiktok_id, account.followers, normalize_group(account.group)};
    for (int c = 0; c < 4; ++c) set_text(ensure_item(account_table, r, c + 1), qs(texts[c]), qs(texts[c]));
    // The folder column is left out of the narrowest table; the nickname's
    // tooltip names the folder too.
    ensure_item(account_table, r, 1)->setToolTip(QStringLiteral("%1\n账号目录：%2").arg(name, profile));
    const CellLook status = account_status_cell(account);
    const CellLook proxy =
        account_proxy_cell(store_.effective_proxy_id(account), proxies, store_.group_proxy_switched_off(account));
    int column = 5;
    for (const CellLook* look : {&status, &proxy}) {
        set_text(ensure_item(account_table, r, column++), qs(look->text), qs(look->tooltip),
                 look->color.empty() ? QColor() : QColor(qs(look->color)));
    }
    const QString port = QString::number(account.port);
    set_text(ensure_item(account_table, r, 7), port, port);
    set_text(ensure_item(account_table, r, 8), profile, profile);

    if (QWidget* cell = account_table->cellWidget(r, ACCOUNT_BUTTON_COLUMN)) bind_button_cell(cell, r);
}

// Reads the profile from column 0 and the nickname from column 1, so both items must be filled
// before this is called.
void AccountsPage::bind_button_cell(QWidget* cell, int row) {
    const QString profile = account_table->item(row, 0)->data(PROFILE_ROLE).toString();
    const QString name = account_table->item(row, 1)->text();
    cell->setProperty(PROFILE_PROPERTY, profile);
    for (auto* button : cell->findChildren<QPushButton*>()) {
        button->setAccessibleDescription(QStringLiteral("账号：%1").arg(name));
    }
}

QWidget* AccountsPage::ensure_button_cell(int row) {
    // A row without its first item has not been filled yet and has no profile to bind. Callers
    // have to expect null for it, and for a row out of range such as -1.
    if (row < 0 || row >= account_table->rowCount() || !account_table->item(row, 0)) return nullptr;
    QWidget* cell = account_table->cellWidget(row, ACCOUNT_BUTTON_COLUMN);
    if (!cell) {
        cell = make_button_cell();
        account_table->setCellWidget(row, ACCOUNT_BUTTON_COLUMN, cell);
        bind_button_cell(cell, row);
    }
    return cell;
}

void AccountsPage::ensure_visible_button_cells() {
    // Button cells are made for the rows in view (and a screenful beyond)
    // and kept; a page of every account does not build hundreds of widgets
    // that nobody sees.
    const int rows = account_table->rowCount();
    if (rows == 0) return;
    // At least 1, because the height is a divisor in the next step.
    const int row_height = std::max(1, account_table->verticalHeader()->defaultSectionSize());
    // The extra row covers one that is only partly visible. A viewport of 600 pixels with rows of
    // 60 gives 11, so from first row 40 the cells of rows 40 to 62 are made, as far as the table
    // has them.
    const int in_view = account_table->viewport()->height() / row_height + 1;
    // rowAt gives -1 when no row lies at the top edge; counting then starts at row 0.
    int first = account_table->rowAt(0);
    if (first < 0) first = 0;
    const int last = std::min(rows - 1, first + 2 * in_view);
    for (int r = first; r <= last; ++r) ensure_button_cell(r);
}

// Makes the two buttons once per row; they stay when the row gets another account. Nothing about
// the account may therefore be fixed here, and the caller has to bind the cell.
QWidget* AccountsPage::make_button_cell() {
    auto* cell = new QWidget;
    auto* row = new QHBoxLayout(cell);
    row->setContentsMargins(6, 4, 6, 4);
    row->setSpacing(8);
    auto* open = new QPushButton(QStringLiteral("进入创作者中心"));
    open->setMinimumWidth(136);
    auto* remove = new QPushButton(QStringLiteral("删除"));
    remove->setObjectName(QStringLiteral("danger"));
    remove->setMinimumWidth(54);
    for (auto* button : {open, remove}) {
        // Keyboard users press them through the row (Enter, Delete); one
        // Tab stop per table instead of two per row.
        button->setFocusPolicy(Qt::NoFocus);
        button->setAccessibleName(button->text());
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The order of these two calls makes the buttons children of the cell and so decides their
    // positions for OPEN_BUTTON and DELETE_BUTTON.
    row->addWidget(open, 5);
    row->addWidget(remove, 2);
    // Reads the property at the moment of the click, not now, so a reused cell acts on the account
    // it shows. The text is returned as a copy, which stays valid while the handler refreshes the
    // table.
    auto profile_of = [cell] { return cell->property(PROFILE_PROPERTY).toString().toStdString(); };
    connect(open, &QPushButton::clicked, this, [this, profile_of] { open_account_by_profile(profile_of()); });
    connect(remove, &QPushButton::clicked, this, [this, profile_of] { delete_account_by_profile(profile_of()); });
    if (!actions_.open_visual) disable(open, QStringLiteral("当前版本尚不能打开账号浏览器"));
    if (!actions_.delete_account) disable(remove, QStringLiteral("当前版本尚不能删除账号"));
    return cell;
}

// Empty when the row has no item; callers treat that as a row without an account.
std::string AccountsPage::row_profile(int row) const {
    auto* item = account_table->item(row, 0);
    return item ? item->data(PROFILE_ROLE).toString().toStdString() : std::string();
}

bool AccountsPage::row_checked(int row) const {
    auto* item = account_table->item(row, 0);
    return item && item->checkState() == Qt::Checked;
}

void AccountsPage::set_row_checked(int row, bool checked) {
    if (auto* item = account_table->item(row, 0)) item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
}

// Receives changes of each column's items, but only column 0 carries a tick. During a refill or a
// toggle of the whole page filling_ is set and the change is not recorded.
void AccountsPage::item_changed(QTableWidgetItem* item) {
    if (filling_ || item->column() != 0) return;
    const std::string profile = item->data(PROFILE_ROLE).toString().toStdString();
    if (!profile.empty()) account_check_changed(profile, item->checkState() == Qt::Checked);
}

// Makes the cell if necessary, so a key works on a row that has not had its buttons yet. A
// position outside the list gives null.
QPushButton* AccountsPage::row_button(int row, int which) {
    auto* cell = ensure_button_cell(row);
    if (!cell) return nullptr;
    auto buttons = cell->findChildren<QPushButton*>();
    return which >= 0 && which < buttons.size() ? buttons[which] : nullptr;
}

void AccountsPage::account_check_changed(const std::string& profile_dir, bool checked) {
    selection_.set_checked(profile_dir, checked);
}

// Works on the rows of the current page only. selection_ decides for them as a group whether to
// tick or clear and has recorded the result when toggle returns.
void AccountsPage::toggle_all_account_checks() {
    std::vector<std::string> visible;
    std::vector<int> rows;
    for (int r = 0; r < account_table->rowCount(); ++r) {
        const std::string profile = row_profile(r);
        if (profile.empty()) continue;
        visible.push_back(profile);
        rows.push_back(r);
    }
    const bool tick = selection_.toggle(visible);
    // The ticks are already recorded, so the boxes are only brought into line without reporting
    // each change back.
    filling_ = true;
    for (int r : rows) set_row_checked(r, tick);
    filling_ = false;
}

// Looks the ticks up among all stored accounts, so accounts on other pages or outside the current
// filter are included.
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
    // A move the store will refuse closes nobody's browser.
    if (const std::string refusal = accounts_move_refusal(store_, group); !refusal.empty()) {
        prompt_.warning(this, QStringLiteral("设置失败"), qs(refusal));
        return;
    }
    std::set<std::string> profiles;
    std::vector<std::function<void()>> closes;
    for (const auto& account : chosen) {
        profiles.insert(account.profile_dir);
        if (actions_.close_profile_chrome) {
            closes.push_back([close = actions_.close_profile_chrome, profile = account.profile_dir] { close(profile); });
        }
    }
    try {
        // The move is saved once every browser has closed; the document's
        // write (flushed to disk) is off the GUI thread too.
        run_in_background(
            this, std::move(closes),
            [](int done, int total) {
                return QStringLiteral("正在关闭所选账号的浏览器（%1 / %2）").arg(done).arg(total);
            },
            8, [this, &profiles, &group] { store_.set_accounts_group(profiles, group); });
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("设置失败"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("修改分组：%1 个账号移动到“%2”").arg(profiles.size()).arg(qs(group)));
    refresh_accounts();
    prompt_.information(this, QStringLiteral("设置完成"),
                        QStringLiteral("已将 %1 个账号移动到“%2”。").arg(profiles.size()).arg(qs(group)));
}

void AccountsPage::add_account() {
    // The current filter is taken into account for the offered groups, so that a new account can
    // go to the group being viewed.
    AddAccountDialog dialog(actions_, groups_for_new_account(store_.groups(), filter_text()), prompt_, this);
    prompt_.exec_dialog(&dialog);
    // The dialog's account decides, not its exit code: an account that was created is logged even
    // if the dialog was then closed another way. The table is refreshed in either case.
    if (const auto& account = dialog.account()) {
        log(QStringLiteral("添加账号：%1（%2，%3）")
                .arg(qs(account->name), qs(normalize_group(account->group)), qs(account->status)));
    }
    refresh_accounts();
}

// Climbs three folders from app_dir_ and goes down into the older family folder. From /a/b/c/d the
// base is /a, and the result lies below /a/Orvane. A trailing separator in app_dir_ would use up
// one of the three steps.
fs::path AccountsPage::legacy_config_path() const {
    fs::path base = app_dir_;
    for (int i = 0; i < 3; ++i) base = base.parent_path();
    return base / LEGACY_FAMILY_FOLDER / path_from_text("OrvaneTikTok发布软件") / "ini" / "config.json";
}

void AccountsPage::import_legacy_accounts() {
    if (!actions_.import_legacy_accounts) return;
    int count = 0;
    try {
        const std::string path = path_text(legacy_config_path());
        run_in_background(this, [&] { count = actions_.import_legacy_accounts(path); },
                          QStringLiteral("正在导入旧版账号…"));
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("导入失败"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("导入旧版账号：%1 个").arg(count));
    prompt_.information(this, QStringLiteral("导入完成"),
                        QStringLiteral("成功导入 %1 个旧版账号。已有同名账号会自动跳过。").arg(count));
    refresh_accounts();
}

void AccountsPage::open_account_by_profile(const std::string& profile_dir) {
    auto account = find_account_by_profile(store_.accounts(), profile_dir);
    if (!account) {
        prompt_.warning(this, QStringLiteral("账号不存在"), QStringLiteral("该账号记录已经不存在，请刷新后重试。"));
        return;
    }
    if (!actions_.open_visual) return;
    try {
        run_in_background(this, [&] { actions_.open_visual(*account); },
                          QStringLiteral("正在打开“%1”的浏览器…").arg(qs(account->name)));
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("打开失败"), qs(operator_message(error)));
        return;
    }
    // The browser may open behind the window: the page says it did.
    log(QStringLiteral("已打开“%1”的浏览器：创作者中心").arg(qs(account->name)));
    prompt_.information(this, QStringLiteral("已打开创作者中心"),
                        QStringLiteral("已在“%1”的独立浏览器中打开创作者中心。如未看到窗口，请在任务栏中切换到该浏览器。")
                            .arg(qs(account->name)));
}

void AccountsPage::delete_account_by_profile(const std::string& profile_dir) {
    auto account = find_account_by_profile(store_.accounts(), profile_dir);
    if (!account) {
        refresh_accounts();
        return;
    }
    if (!actions_.delete_account) return;
    const QString name = qs(account->name);
    if (!prompt_.question(this, QStringLiteral("删除账号"),
                          QStringLiteral("确定删除账号“%1”吗？\n\n将同时关闭该账号浏览器，并永久删除对应的浏览器分身文件夹和本地登录数据。\n此操作不会影响其他账号。")
                              .arg(name),
                          DefaultAnswer::No)) {
        return;
    }
    try {
        run_in_background(this, [&] { actions_.delete_account(*account); },
                          QStringLiteral("正在关闭浏览器并删除账号“%1”…").arg(name));
    } catch (const std::exception& error) {
        prompt_.critical(this, QStringLiteral("删除失败"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("删除账号：%1（%2）").arg(name, qs(account->profile_dir)));
    refresh_accounts();
    prompt_.information(this, QStringLiteral("删除完成"), QStringLiteral("账号“%1”及其浏览器分身已删除。").arg(name));
}

// Works on the table's current row, not on the ticked accounts. One re-read runs at a time, and
// account_info_worker being set is the sign that one is running.
void AccountsPage::reread_selected_account() {
    const int row = account_table->currentRow();
    if (row < 0) {
        prompt_.information(this, QStringLiteral("请选择账号"), QStringLiteral("请先点击选择一个账号。"));
        return;
    }
    // The row's profile names the account: nicknames may repeat.
    std::optional<Account> account = find_account_by_profile(store_.accounts(), row_profile(row));
    if (!account) return;
    if (account_info_worker) {
        prompt_.information(this, QStringLiteral("正在读取"), QStringLiteral("已有账号正在读取信息，请稍候。"));
        return;
    }
    if (!actions_.reread_account_from_current_page) return;
    reread_button->setEnabled(false);
    reread_button->setText(QStringLiteral("正在读取…"));
    reread_button->setToolTip(QStringLiteral("正在读取“%1”的账号信息").arg(qs(account->name)));
    account_info_worker = new AccountInfoReadWorker(actions_.reread_account_from_current_page, *account);
    // The signals come from the worker thread; queued delivery makes the slots run on the GUI
    // thread, where they may use widgets and prompts.
    connect(account_info_worker, &AccountInfoReadWorker::succeeded, this, &AccountsPage::reread_succeeded,
            Qt::QueuedConnection);
    connect(account_info_worker, &AccountInfoReadWorker::failed, this, &AccountsPage::reread_failed,
            Qt::QueuedConnection);
    // The thread object itself belongs to the GUI thread, so its deletion waits for that thread's
    // event loop and comes after the result signal queued before it.
    connect(account_info_worker, &QThread::finished, account_info_worker, &QObject::deleteLater);
    account_info_worker->start();
}

// Ends a re-read for both outcomes and must come first in their slots. The result is sent from
// inside run, so the thread may still be finishing: wait lets it end, and the pointer is cleared
// before the queued deletion can leave it dangling.
void AccountsPage::restore_reread_button() {
    if (account_info_worker) {
        account_info_worker->wait();
        account_info_worker = nullptr;
    }
    reread_button->setEnabled(true);
    reread_button->setText(QString::fromUtf8(REREAD_TEXT));
    reread_button->setToolTip(QString());
}

void AccountsPage::reread_succeeded(const QVariant& value) {
    restore_reread_button();
    // Serves only the message below; the table is filled from the store by the refresh.
    const Account account = value.value<Account>();
    refresh_accounts();
    prompt_.information(this, QStringLiteral("读取完成"),
                        QStringLiteral("TikTok昵称：%1\nTikTok账号：%2\n粉丝：%3")
                            .arg(qs(account.name), qs(account.tiktok_id), qs(account.followers)));
    // Sent after the operator has closed the message, when button, table and worker pointer are
    // ready for another re-read.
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
    // The manager may have changed proxies, and the proxy column is worked out again only by a
    // refresh.
    refresh_accounts();
}

// The dialog works on the store directly, so the filter list and the table are rebuilt however it
// was closed.
void AccountsPage::open_group_manager() {
    GroupManagementDialog dialog(store_, actions_.close_profile_chrome, prompt_, this);
    dialog.set_log(log_);
    prompt_.exec_dialog(&dialog);
    refresh_accounts();
}

}  // namespace orvane
