#include "gui/widgets/row_actions_accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>

namespace orvane {

namespace {

struct RowActionsSetup {
    int actions_column = -1;
    int name_column = 0;
    QStringList actions;
    std::function<QWidget*(int)> ensure_cell;
    QString row_label;
    std::function<QString(int)> row_name;
};

// The tables that asked for it; an entry goes with its table.
std::map<const QObject*, RowActionsSetup>& setups() {
    static std::map<const QObject*, RowActionsSetup> tables;
    return tables;
}

QRect global_rect(const QWidget* widget, QRect local) {
    return QRect(widget->mapToGlobal(local.topLeft()), local.size());
}

class RowActionsTable;

// What every interface below the table shares: the table it belongs to.
struct TablePart {
    QPointer<QTableWidget> table;
    RowActionsTable* owner = nullptr;
};

QString row_name_of(const QTableWidget* table, const RowActionsSetup& setup, int row) {
    if (setup.row_name) return setup.row_name(row);
    const QTableWidgetItem* item = table->item(row, setup.name_column);
    return item ? item->text() : QString();
}

// One button of one row.
class RowActionAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowActionAccessible(TablePart part, const RowActionsSetup* setup, int row, int which)
        : part_(part), setup_(setup), row_(row), which_(which) {}

    bool isValid() const override { return part_.table && row_ < part_.table->rowCount(); }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override {
        if (!isValid()) return {};
        const QString action = setup_->actions.value(which_);
        const QString row_name = row_name_of(part_.table, *setup_, row_);
        if (t == QAccessible::Name) return row_action_name(action, row_name);
        if (t == QAccessible::Description) return QStringLiteral("%1：%2").arg(setup_->row_label, row_name);
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        if (const QPushButton* b = existing_button()) return global_rect(b, b->rect());
        // Not built yet (the row has not been in view): its share of the cell.
        QRect cell = part_.table->visualRect(part_.table->model()->index(row_, setup_->actions_column));
        const int n = std::max(1, static_cast<int>(setup_->actions.size()));
        const int w = cell.width() / n;
        return global_rect(part_.table->viewport(), QRect(cell.x() + which_ * w, cell.y(), w, cell.height()));
    }
    QAccessible::Role role() const override { return QAccessible::Button; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        const QPushButton* b = existing_button();
        // A row whose built cell has no such button does not offer it.
        const bool absent = !b && part_.table->cellWidget(row_, setup_->actions_column);
        s.disabled = absent || (b && !b->isEnabled());
        s.invisible = absent || part_.table->isRowHidden(row_) || part_.table->isColumnHidden(setup_->actions_column);
        s.offscreen = !part_.table->viewport()->rect().intersects(
            part_.table->visualRect(part_.table->model()->index(row_, setup_->actions_column)));
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }

    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override {
        if (name != pressAction() || !isValid()) return;
        press_row_action(part_.table, *setup_, row_, which_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

    // Presses the button once the bus call has returned: its handler may
    // open a modal box, and the caller waits for its reply meanwhile.
    static bool press_row_action(QTableWidget* table, const RowActionsSetup& setup, int row, int which) {
        QPushButton* b = button_of(table, setup, row, which, true);
        if (!b || !b->isEnabled()) return false;
        QTimer::singleShot(0, b, [button = QPointer<QPushButton>(b)] {
            if (button && button->isEnabled()) button->click();
        });
        return true;
    }

    static QPushButton* button_of(QTableWidget* table, const RowActionsSetup& setup, int row, int which, bool make) {
        QWidget* cell = table->cellWidget(row, setup.actions_column);
        if (!cell && make && setup.ensure_cell) cell = setup.ensure_cell(row);
        if (!cell) return nullptr;
        const QString text = setup.actions.value(which);
        for (QPushButton* b : cell->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }

private:
    const QPushButton* existing_button() const { return button_of(part_.table, *setup_, row_, which_, false); }

    TablePart part_;
    const RowActionsSetup* setup_;
    int row_;
    int which_;
};

// A header cell (row -1) or a body cell.
class RowActionsCell : public QAccessibleInterface,
                       public QAccessibleTableCellInterface,
                       public QAccessibleActionInterface {
public:
    RowActionsCell(TablePart part, const RowActionsSetup* setup, int row, int column)
        : part_(part), setup_(setup), row_(row), column_(column) {}

    bool header() const { return row_ < 0; }
    bool actions_cell() const { return !header() && column_ == setup_->actions_column; }

    bool isValid() const override {
        return part_.table && row_ < part_.table->rowCount() && column_ < part_.table->columnCount();
    }
    QObject* object() const override { return nullptr; }
    QAccessibleInterface* parent() const override;
    QAccessibleInterface* child(int index) const override;
    int childCount() const override { return actions_cell() ? static_cast<int>(setup_->actions.size()) : 0; }
    int indexOfChild(const QAccessibleInterface* child) const override {
        for (int i = 0; i < childCount(); ++i)
            if (this->child(i) == child) return i;
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        for (int i = 0; i < childCount(); ++i)
            if (QAccessibleInterface* c = child(i); c && c->rect().contains(x, y)) return c;
        return nullptr;
    }
    QString text(QAccessible::Text t) const override {
        if (!isValid() || t != QAccessible::Name) return {};
        if (header()) {
            const QTableWidgetItem* item = part_.table->horizontalHeaderItem(column_);
            return item ? item->text() : QString();
        }
        const QTableWidgetItem* item = part_.table->item(row_, column_);
        if (actions_cell()) {
            const QTableWidgetItem* head = part_.table->horizontalHeaderItem(column_);
            return row_action_name(head ? head->text() : QString(), row_name_of(part_.table, *setup_, row_));
        }
        if (!item) return {};
        const QString spoken = item->data(Qt::AccessibleTextRole).toString();
        return spoken.isEmpty() ? item->text() : spoken;
    }
    void setText(QAccessible::Text, const QString&) override {}
    QRect rect() const override {
        if (!isValid()) return {};
        if (header()) {
            const QHeaderView* h = part_.table->horizontalHeader();
            return global_rect(h, QRect(h->sectionViewportPosition(column_), 0, h->sectionSize(column_), h->height()));
        }
        return global_rect(part_.table->viewport(), part_.table->visualRect(model_index()));
    }
    QAccessible::Role role() const override { return header() ? QAccessible::ColumnHeader : QAccessible::Cell; }
    QAccessible::State state() const override {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.invisible = part_.table->isColumnHidden(column_) || (!header() && part_.table->isRowHidden(row_));
        if (header()) return s;
        s.selectable = true;
        s.focusable = true;
        s.selected = isSelected();
        s.focused = part_.table->currentIndex() == model_index();
        if (const QTableWidgetItem* item = part_.table->item(row_, column_);
            item && (item->flags() & Qt::ItemIsUserCheckable)) {
            s.checkable = true;
            s.checked = item->checkState() == Qt::Checked;
        }
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableCellInterface) return static_cast<QAccessibleTableCellInterface*>(this);
        if (type == QAccessible::ActionInterface) return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    bool isSelected() const override {
        return !header() && part_.table->selectionModel()->isSelected(model_index());
    }
    QList<QAccessibleInterface*> columnHeaderCells() const override;
    QList<QAccessibleInterface*> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return column_; }
    int rowIndex() const override { return row_; }
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface* table() const override { return parent(); }

    QStringList actionNames() const override {
        if (header() || !isValid()) return {};
        if (actions_cell()) return setup_->actions;
        QStringList names;
        if (state().checkable) names << toggleAction();
        return names;
    }
    void doAction(const QString& name) override {
        if (!isValid() || header()) return;
        if (actions_cell()) {
            const int which = setup_->actions.indexOf(name);
            if (which >= 0) RowActionAccessible::press_row_action(part_.table, *setup_, row_, which);
            return;
        }
        if (name == toggleAction()) {
            if (QTableWidgetItem* item = part_.table->item(row_, column_);
                item && (item->flags() & Qt::ItemIsUserCheckable))
                item->setCheckState(item->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
        }
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QModelIndex model_index() const { return part_.table->model()->index(row_, column_); }

    TablePart part_;
    const RowActionsSetup* setup_;
    int row_;
    int column_;
};

// The table: column headers first, then the cells row by row.
class RowActionsTable : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    RowActionsTable(QTableWidget* table, const RowActionsSetup* setup)
        : QAccessibleWidget(table, QAccessible::Table), setup_(setup), watcher_(std::make_unique<QObject>()) {
        QAbstractItemModel* model = table->model();
        // Cells know their row and column: a change of the rows retires them
        // (clients ask again, as Qt's own tables make them).
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved,
                            &QAbstractItemModel::columnsInserted, &QAbstractItemModel::columnsRemoved})
            QObject::connect(model, signal, watcher_.get(), [this] { reset(); });
        QObject::connect(model, &QAbstractItemModel::modelReset, watcher_.get(), [this] { reset(); });
        QObject::connect(model, &QAbstractItemModel::layoutChanged, watcher_.get(), [this] { reset(); });
    }
    ~RowActionsTable() override { drop_cached(); }

    QTableWidget* table_widget() const { return static_cast<QTableWidget*>(widget()); }

    int childCount() const override { return columnCount() * (rowCount() + 1); }
    QAccessibleInterface* child(int index) const override {
        const int columns = columnCount();
        if (index < 0 || columns == 0 || index >= childCount()) return nullptr;
        return cached(index / columns - 1, index % columns, -1);
    }
    int indexOfChild(const QAccessibleInterface* child) const override {
        if (const auto* cell = dynamic_cast<const RowActionsCell*>(child))
            return (cell->rowIndex() + 1) * columnCount() + cell->columnIndex();
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override {
        QTableWidget* t = table_widget();
        const QPoint local = t->viewport()->mapFromGlobal(QPoint(x, y));
        const QModelIndex index = t->indexAt(local);
        if (!index.isValid()) return nullptr;
        return cached(index.row(), index.column(), -1);
    }
    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::TableInterface) return static_cast<QAccessibleTableInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessibleInterface* caption() const override { return nullptr; }
    QAccessibleInterface* summary() const override { return nullptr; }
    QAccessibleInterface* cellAt(int row, int column) const override {
        if (row < 0 || column < 0 || row >= rowCount() || column >= columnCount()) return nullptr;
        return cached(row, column, -1);
    }
    int selectedCellCount() const override { return table_widget()->selectionModel()->selectedIndexes().size(); }
    QList<QAccessibleInterface*> selectedCells() const override {
        QList<QAccessibleInterface*> cells;
        for (const QModelIndex& i : table_widget()->selectionModel()->selectedIndexes())
            cells << cached(i.row(), i.column(), -1);
        return cells;
    }
    QString columnDescription(int column) const override {
        const QTableWidgetItem* item = table_widget()->horizontalHeaderItem(column);
        return item ? item->text() : QString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return selectedColumns().size(); }
    int selectedRowCount() const override { return selectedRows().size(); }
    int columnCount() const override { return table_widget()->columnCount(); }
    int rowCount() const override { return table_widget()->rowCount(); }
    QList<int> selectedColumns() const override {
        QList<int> columns;
        for (const QModelIndex& i : table_widget()->selectionModel()->selectedColumns()) columns << i.column();
        return columns;
    }
    QList<int> selectedRows() const override {
        QList<int> rows;
        for (const QModelIndex& i : table_widget()->selectionModel()->selectedRows()) rows << i.row();
        return rows;
    }
    bool isColumnSelected(int column) const override {
        return table_widget()->selectionModel()->isColumnSelected(column, QModelIndex());
    }
    bool isRowSelected(int row) const override {
        return table_widget()->selectionModel()->isRowSelected(row, QModelIndex());
    }
    bool selectRow(int row) override {
        table_widget()->selectRow(row);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override {
        QTableWidget* t = table_widget();
        t->selectionModel()->select(t->model()->index(row, 0),
                                    QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool unselectColumn(int) override { return false; }
    void modelChange(QAccessibleTableModelChangeEvent*) override { reset(); }

    // `sub` -1 for the cell itself, else the index of one of its actions.
    QAccessibleInterface* cached(int row, int column, int sub) const {
        const Key key{row, column, sub};
        auto it = ids_.find(key);
        if (it != ids_.end()) {
            if (QAccessibleInterface* iface = QAccessible::accessibleInterface(it->second)) return iface;
            ids_.erase(it);
        }
        TablePart part{table_widget(), const_cast<RowActionsTable*>(this)};
        QAccessibleInterface* iface = nullptr;
        if (sub < 0) {
            iface = new RowActionsCell(part, setup_, row, column);
        } else {
            iface = new RowActionAccessible(part, setup_, row, sub);
        }
        ids_[key] = QAccessible::registerAccessibleInterface(iface);
        return iface;
    }

private:
    using Key = std::tuple<int, int, int>;

    // The view itself tells the clients (its change events reach
    // modelChange too).
    void reset() { drop_cached(); }
    void drop_cached() {
        // Moved out first: deleting may ask this table again.
        std::map<Key, QAccessible::Id> ids;
        ids.swap(ids_);
        for (const auto& [key, id] : ids) QAccessible::deleteAccessibleInterface(id);
    }

    const RowActionsSetup* setup_;
    std::unique_ptr<QObject> watcher_;
    mutable std::map<Key, QAccessible::Id> ids_;
};

QAccessibleInterface* RowActionAccessible::parent() const {
    if (!part_.table) return nullptr;
    return part_.owner->cached(row_, setup_->actions_column, -1);
}

QAccessibleInterface* RowActionsCell::parent() const {
    return part_.table ? QAccessible::queryAccessibleInterface(part_.table.data()) : nullptr;
}

QAccessibleInterface* RowActionsCell::child(int index) const {
    if (!actions_cell() || index < 0 || index >= childCount() || !part_.table) return nullptr;
    return part_.owner->cached(row_, column_, index);
}

QList<QAccessibleInterface*> RowActionsCell::columnHeaderCells() const {
    if (header() || !part_.table) return {};
    return {part_.owner->cached(-1, column_, -1)};
}

QAccessibleInterface* row_actions_factory(const QString&, QObject* object) {
    auto it = setups().find(object);
    if (it == setups().end()) return nullptr;
    return new RowActionsTable(static_cast<QTableWidget*>(object), &it->second);
}

}  // namespace

QString row_action_name(const QString& action, const QString& row_name) {
    return row_name.isEmpty() ? action : QStringLiteral("%1：%2").arg(action, row_name);
}

void expose_row_actions(QTableWidget* table, int actions_column, int name_column, QStringList actions,
                        std::function<QWidget*(int row)> ensure_cell, QString row_label,
                        std::function<QString(int row)> row_name) {
    static const bool installed = [] {
        QAccessible::installFactory(row_actions_factory);
        return true;
    }();
    (void)installed;
    setups()[table] = RowActionsSetup{actions_column, name_column, std::move(actions), std::move(ensure_cell),
                                      std::move(row_label), std::move(row_name)};
    // The interface goes with the table (Qt's cache deletes it on
    // `destroyed`); the set-up after it.
    QObject::connect(table, &QObject::destroyed, [table] { setups().erase(table); });
    // An interface Qt made before this call (an assistive client was
    // already listening) is replaced by this one.
    if (QAccessibleInterface* existing = QAccessible::queryAccessibleInterface(table);
        existing && !dynamic_cast<RowActionsTable*>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

}  // namespace orvane
