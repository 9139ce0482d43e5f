#include "gui/proxy/proxy_manager_dialog.h"

#include "gui/widgets/row_actions_accessible.h"

#include "common/app_error.h"

#include "accounts/proxy_manager_model.h"
#include "gui/proxy/proxy_editor_dialog.h"
#include "gui/proxy/proxy_test_workers.h"
#include "gui/widgets/screen_fit.h"
#include "gui/widgets/text.h"
#include "gui/widgets/widgets.h"
#include "store/json_store.h"

#include <QBrush>
#include <QColor>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

namespace orvane {

namespace {

// Every text cell carries its row's proxy id under this role, so that `row_button` can find a row
// by id; row numbers may shift at any rebuild.
constexpr int PROXY_ID_ROLE = Qt::UserRole + 1;
constexpr int COLUMN_COUNT = 10;
constexpr int BUTTON_COLUMN = 9;
// Indexed by column, text columns only: they add up to 990, and 286 for the buttons makes 1276. A
// new column must also be added to the header labels, to `texts` in `refresh` and to ORDER in
// `fit_columns`, and it moves BUTTON_COLUMN.
constexpr int COLUMN_WIDTHS[] = {100, 120, 70, 110, 120, 150, 90, 140, 90};
// Three buttons of at least 78 pixels, two gaps of 8 and a margin of 6 on each side take 262,
// which leaves 24 for wider button texts.
constexpr int BUTTON_COLUMN_WIDTH = 286;
// The cell's padding on both sides and the grid line.
constexpr int TEXT_PADDING = 22;

QString u8(const char* text) { return QString::fromUtf8(text); }

// Returns a copy, so callers can still use the name and other fields after the store has changed
// or the record is gone. An unknown id gives an empty optional.
std::optional<ProxyEndpoint> find_proxy(const JsonStore& store, const std::string& proxy_id) {
    for (const ProxyEndpoint& proxy : store.proxies())
        if (proxy.proxy_id == proxy_id) return proxy;
    return std::nullopt;
}

}  // namespace

ProxyManagerDialog::ProxyManagerDialog(AccountService& service, JsonStore& store, Prompt& prompt, QWidget* parent)
    : QDialog(parent), service_(service), store_(store), prompt_(prompt) {
    register_proxy_metatypes();
    setModal(true);
    setObjectName(QStringLiteral("root"));
    setWindowTitle(u8(PROXY_MANAGER_TITLE));
    fit_to_screen(this, QSize(1460, 800), QSize(1320, 720));

    auto* layout = new QVBoxLayout(this);
    // The laid-out column widths add up to 1276 pixels: at the minimum
    // width these margins leave the table just that much.
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(14);
    auto* head = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(4);
    auto* title = new QLabel(u8(PROXY_MANAGER_TITLE));
    title->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    auto* subtitle = new QLabel(u8(PROXY_MANAGER_SUBTITLE));
    subtitle->setStyleSheet(QStringLiteral("color: #7f899b;"));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    head->addLayout(titles);
    head->addStretch();
    add_button = new QPushButton(QStringLiteral("＋ 新增代理IP"));
    add_button->setObjectName(QStringLiteral("primary"));
    add_button->setAccessibleName(QStringLiteral("新增代理IP"));
    add_button->setAutoDefault(false);
    connect(add_button, &QPushButton::clicked, this, &ProxyManagerDialog::add_proxy);
    head->addWidget(add_button);
    layout->addLayout(head);

    auto* tip = new QLabel(u8(PROXY_MANAGER_TIP));
    tip->setWordWrap(true);
    tip->setMinimumHeight(78);
    tip->setAccessibleName(QStringLiteral("提示"));
    tip->setStyleSheet(QStringLiteral("background: #ecf8f1; color: #23613f; border: 1px solid #c9ead8; "
                                      "border-radius: 8px; padding: 10px 14px;"));
    layout->addWidget(tip);

    proxy_table = readable_table(new QTableWidget(0, COLUMN_COUNT));
    // The row buttons over the accessibility bus, named with the proxy.
    expose_row_actions(proxy_table, BUTTON_COLUMN, 0,
                       {QStringLiteral("编辑"), QStringLiteral("检测"), QStringLiteral("删除")}, {},
                       QStringLiteral("代理"));
    proxy_table->setAccessibleName(QStringLiteral("代理IP列表"));
    proxy_table->setHorizontalHeaderLabels({QStringLiteral("备注名称"), QStringLiteral("代理地址"), QStringLiteral("协议"),
                                            QStringLiteral("实际出口IP"), QStringLiteral("城市/地区"),
                                            QStringLiteral("检测时间"), QStringLiteral("有效期"),
                                            QStringLiteral("检测状态"), QStringLiteral("绑定分组"),
                                            QStringLiteral("操作")});
    QHeaderView* header = proxy_table->horizontalHeader();
    header->setStretchLastSection(false);
    for (int c = 0; c < BUTTON_COLUMN; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Interactive);
        proxy_table->setColumnWidth(c, COLUMN_WIDTHS[c]);
    }
    header->setSectionResizeMode(BUTTON_COLUMN, QHeaderView::Fixed);
    proxy_table->setColumnWidth(BUTTON_COLUMN, BUTTON_COLUMN_WIDTH);
    proxy_table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    proxy_table->verticalHeader()->setVisible(false);
    proxy_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    proxy_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    proxy_table->setSelectionMode(QAbstractItemView::SingleSelection);
    proxy_table->setTabKeyNavigation(false);
    // At the laid-out widths a smaller face keeps addresses, test times,
    // protocols and states whole at the minimum size; the row buttons need the tighter padding of the account
    // table.
    proxy_table->setStyleSheet(QStringLiteral(
        "QTableWidget { font-size: 14px; } QHeaderView::section { font-size: 15px; padding: 9px 4px; } "
        "QTableWidget::item { padding: 0px 3px; } "
        "QPushButton { min-height: 40px; padding: 0px 8px; font-size: 16px; }"));
    proxy_table->viewport()->installEventFilter(this);
    connect(header, &QHeaderView::sectionResized, this, [this](int column, int, int) {
        // The operator's width stays; the other columns share the rest.
        if (!fitting_ && column != BUTTON_COLUMN) dragged_.insert(column);
    });
    layout->addWidget(proxy_table, 1);

    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    done_button = new QPushButton(QStringLiteral("完成"));
    done_button->setMinimumWidth(100);
    done_button->setAccessibleName(done_button->text());
    done_button->setDefault(true);
    connect(done_button, &QPushButton::clicked, this, &QDialog::accept);
    bottom->addWidget(done_button);
    layout->addLayout(bottom);

    refresh();
}

ProxyManagerDialog::~ProxyManagerDialog() {
    // Running tests outlive the dialog: they store their own outcome, and
    // nothing is reported to a dialog that is gone.
    for (ProxyTestWorker* worker : test_workers) worker->disconnect(this);
}

// Rebuilds every row, so items, cell widgets and button pointers obtained earlier must not be used
// afterwards. Updates are off in between to keep the half-filled table from being painted.
void ProxyManagerDialog::refresh() {
    const std::vector<ProxyManagerRow> rows = proxy_manager_rows(store_);
    proxy_table->setUpdatesEnabled(false);
    proxy_table->clearContents();
    proxy_table->setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        const ProxyManagerRow& row = rows[r];
        // In column order, matching the header labels: entry 0 is the name and entry 7 the status,
        // which is addressed by that number below.
        const std::string* texts[] = {&row.name,    &row.address, &row.protocol, &row.exit_ip, &row.region,
                                      &row.checked, &row.expiry,  &row.status,   &row.groups};
        for (int c = 0; c < BUTTON_COLUMN; ++c) {
            auto* item = new QTableWidgetItem(qs(*texts[c]));
            item->setData(PROXY_ID_ROLE, qs(row.proxy_id));
            // Narrow columns cut long names and lists; the tooltip keeps them.
            item->setToolTip(item->text());
            proxy_table->setItem(r, c, item);
        }
        QTableWidgetItem* status = proxy_table->item(r, 7);
        // Replaces the tooltip set in the loop, which only repeated the cell's text.
        status->setToolTip(qs(row.status_tooltip));
        if (row.failed) status->setForeground(QBrush(QColor(QString::fromLatin1(PROXY_COLOR_FAILED))));

        auto* cell = new QWidget;
        auto* buttons = new QHBoxLayout(cell);
        buttons->setContentsMargins(6, 4, 6, 4);
        buttons->setSpacing(8);
        const std::string id = row.proxy_id;
        const QString name = qs(row.name);
        auto add = [&](const QString& text, const char* object_name, void (ProxyManagerDialog::*slot)(const std::string&)) {
            auto* button = new QPushButton(text);
            if (object_name) button->setObjectName(QString::fromLatin1(object_name));
            button->setMinimumWidth(78);
            button->setAutoDefault(false);
            button->setAccessibleName(text);
            button->setAccessibleDescription(QStringLiteral("代理：%1").arg(name));
            // `id` and `slot` are captured by value: the click comes long after `row` and this
            // loop's locals are gone.
            connect(button, &QPushButton::clicked, this, [this, id, slot] { (this->*slot)(id); });
            buttons->addWidget(button);
        };
        add(QStringLiteral("编辑"), nullptr, &ProxyManagerDialog::edit_proxy);
        add(QStringLiteral("检测"), nullptr, &ProxyManagerDialog::test_proxy);
        add(QStringLiteral("删除"), "danger", &ProxyManagerDialog::delete_proxy);
        buttons->addStretch();
        proxy_table->setCellWidget(r, BUTTON_COLUMN, cell);
    }
    fit_columns();
    proxy_table->setUpdatesEnabled(true);
}

void ProxyManagerDialog::fit_columns() {
    // Room beyond the laid-out widths goes to the columns whose texts are
    // cut, in the order an operator reads them, up to what their texts
    // need; what is left widens the name column, so that the operations
    // column ends at the table's edge.
    static constexpr int ORDER[] = {5, 2, 6, 7, 3, 4, 1, 8, 0};
    int widths[BUTTON_COLUMN];
    int used = BUTTON_COLUMN_WIDTH;
    for (int c = 0; c < BUTTON_COLUMN; ++c) {
        widths[c] = dragged_.count(c) ? proxy_table->columnWidth(c) : COLUMN_WIDTHS[c];
        used += widths[c];
    }
    int room = proxy_table->viewport()->width() - used;
    // A table narrower than the laid-out widths (a 1280-pixel screen) takes
    // the shortfall from the free columns, each in proportion to what it has
    // above a least width, so that the row buttons stay whole; the cut texts
    // keep their tooltips.
    if (room < 0 && proxy_table->isVisible()) {
        constexpr int LEAST = 56;
        int spare = 0;
        for (int c = 0; c < BUTTON_COLUMN; ++c)
            if (!dragged_.count(c)) spare += std::max(0, widths[c] - LEAST);
        const int shortfall = std::min(-room, spare);
        int taken = 0;
        for (int c = 0; c < BUTTON_COLUMN && spare > 0; ++c) {
            if (dragged_.count(c)) continue;
            const int take = shortfall * std::max(0, widths[c] - LEAST) / spare;
            widths[c] -= take;
            taken += take;
        }
        room += taken;
    }
    for (int c : ORDER) {
        if (room <= 0) break;
        if (dragged_.count(c)) continue;
        int wanted = 0;
        const QFontMetrics metrics(proxy_table->font());
        for (int r = 0; r < proxy_table->rowCount(); ++r) {
            if (const QTableWidgetItem* item = proxy_table->item(r, c))
                wanted = std::max(wanted, metrics.horizontalAdvance(item->text()) + TEXT_PADDING);
        }
        const int grow = std::clamp(wanted - widths[c], 0, room);
        widths[c] += grow;
        room -= grow;
    }
    if (room > 0 && !dragged_.count(0)) widths[0] += room;
    fitting_ = true;
    for (int c = 0; c < BUTTON_COLUMN; ++c) proxy_table->setColumnWidth(c, widths[c]);
    fitting_ = false;
}

// Passes the event on in every case, so the table still handles its own resize.
bool ProxyManagerDialog::eventFilter(QObject* watched, QEvent* event) {
    if (watched == proxy_table->viewport() && event->type() == QEvent::Resize) fit_columns();
    return QDialog::eventFilter(watched, event);
}

// `which` counts the buttons in the order `refresh` adds them. An unknown id or an index out of
// range gives null, and a pointer returned is good only until the next rebuild.
QPushButton* ProxyManagerDialog::row_button(const std::string& proxy_id, int which) const {
    for (int r = 0; r < proxy_table->rowCount(); ++r) {
        auto* item = proxy_table->item(r, 0);
        if (!item || item->data(PROXY_ID_ROLE).toString().toStdString() != proxy_id) continue;
        auto* cell = proxy_table->cellWidget(r, BUTTON_COLUMN);
        if (!cell) return nullptr;
        auto buttons = cell->findChildren<QPushButton*>(QString(), Qt::FindDirectChildrenOnly);
        return which >= 0 && which < buttons.size() ? buttons[which] : nullptr;
    }
    return nullptr;
}

void ProxyManagerDialog::add_proxy() {
    // The editor lives on the stack, so `saved_proxy` has to be read before this method returns. A
    // cancelled dialog changes nothing and skips the rebuild.
    ProxyEditorDialog editor(service_, std::nullopt, prompt_, this);
    if (prompt_.exec_dialog(&editor) != QDialog::Accepted) return;
    if (editor.saved_proxy) log(QStringLiteral("新增代理IP：%1").arg(qs(editor.saved_proxy->name)));
    refresh();
}

void ProxyManagerDialog::edit_proxy(const std::string& proxy_id) {
    std::optional<ProxyEndpoint> proxy = find_proxy(store_, proxy_id);
    if (!proxy) return;
    ProxyEditorDialog editor(service_, proxy, prompt_, this);
    if (prompt_.exec_dialog(&editor) != QDialog::Accepted) return;
    // Logs the name as saved, which may differ from the one the row showed before.
    if (editor.saved_proxy) log(QStringLiteral("修改代理IP：%1").arg(qs(editor.saved_proxy->name)));
    refresh();
}

// The worker gets a copy of the record as it is now; edits made during the test do not reach it.
// Nothing stops a second test of the same proxy, which simply gets a worker of its own.
void ProxyManagerDialog::test_proxy(const std::string& proxy_id) {
    std::optional<ProxyEndpoint> proxy = find_proxy(store_, proxy_id);
    if (!proxy) return;
    // Not a child of the dialog: a test outlives a closed manager.
    auto* worker = new ProxyTestWorker(service_, *proxy);
    // All connections are made before `start`, so that even a test that ends at once is reported.
    // The worker pointer is captured because the handlers need to know which of several tests has
    // come back.
    connect(worker, &ProxyTestWorker::succeeded, this,
            [this, worker](const ProxyTestResult& result) { test_finished(worker, result); });
    connect(worker, &ProxyTestWorker::failed, this,
            [this, worker](const QString& message) { test_failed(worker, message); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    test_workers.push_back(worker);
    log(QStringLiteral("开始检测代理：%1").arg(qs(proxy->name)));
    worker->start();
}

// Takes the worker off the list without deleting it; deletion is left to the connection from
// `finished`.
void ProxyManagerDialog::drop_worker(ProxyTestWorker* worker) {
    test_workers.erase(std::remove(test_workers.begin(), test_workers.end(), worker), test_workers.end());
}

void ProxyManagerDialog::test_finished(ProxyTestWorker* worker, const ProxyTestResult& result) {
    // The id and name are copied first. The message box below may process events, among them the
    // `finished` that deletes the worker, so the pointer must not be used after it.
    const std::string proxy_id = worker->proxy().proxy_id;
    const QString name = qs(worker->proxy().name);
    drop_worker(worker);
    refresh();
    // Looked up again because the worker holds the record from before the test. If the proxy was
    // deleted in the meantime, the region is passed on empty.
    const std::optional<ProxyEndpoint> saved = find_proxy(store_, proxy_id);
    const std::string region = saved ? saved->region : std::string();
    log(QStringLiteral("代理检测通过：%1，出口IP %2").arg(name, qs(result.exit_ip)));
    prompt_.information(this, QStringLiteral("代理检测通过"), qs(proxy_test_passed_text(result, region)));
}

// Follows the same order as `test_finished`: copy the name, drop the worker, then rebuild and show
// the message.
void ProxyManagerDialog::test_failed(ProxyTestWorker* worker, const QString& message) {
    const QString name = qs(worker->proxy().name);
    drop_worker(worker);
    refresh();
    log(QStringLiteral("代理检测失败：%1：%2").arg(name, message));
    prompt_.warning(this, QStringLiteral("代理检测失败"), message);
}

void ProxyManagerDialog::delete_proxy(const std::string& proxy_id) {
    std::optional<ProxyEndpoint> proxy = find_proxy(store_, proxy_id);
    if (!proxy) return;
    const std::string question =
        delete_proxy_question(proxy->name, store_.groups_for_proxy(proxy_id), store_.accounts_using_proxy(proxy_id));
    if (!prompt_.question(this, QStringLiteral("删除代理IP"), qs(question),
                          DefaultAnswer::No)) {
        return;
    }
    try {
        store_.delete_proxy(proxy_id);
    } catch (const std::exception& error) {
        prompt_.warning(this, QStringLiteral("删除失败"), qs(operator_message(error)));
        return;
    }
    log(QStringLiteral("删除代理IP：%1").arg(qs(proxy->name)));
    refresh();
}

// Logging is optional: until `set_log` supplies a function, lines are dropped.
void ProxyManagerDialog::log(const QString& line) {
    if (log_) log_(line);
}

}  // namespace orvane
