#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QTableWidget;
class QWidget;

namespace orvane {

// Qt's table interface shows a cell that holds widgets (a row's buttons) as
// an empty cell: assistive technology and automation over the accessibility
// bus never reach the buttons. A table passed here gets an interface of its
// own whose cells in `actions_column` have one child per button, named
// "{button}：{row name}" (the row name is the text of `name_column`), that
// presses the button; the cell's own action interface offers the same
// actions. `ensure_cell` makes a row's button cell when the table builds
// them lazily; the buttons are found in the cell in `actions` order.
// Call it right after creating the table, before anything asks for its
// accessible interface.
// `row_label` says what a row is in each action's description
// ("{row_label}：{row name}"); `row_name`, when given, names a row instead
// of `name_column` (a records row needs its account and its video). A row
// whose cell lacks one of the actions (a record that cannot be retried)
// shows that action as unavailable.
void expose_row_actions(QTableWidget* table, int actions_column, int name_column, QStringList actions,
                        std::function<QWidget*(int row)> ensure_cell = {},
                        QString row_label = QStringLiteral("账号"),
                        std::function<QString(int row)> row_name = {});

// The accessible name of a row's action.
QString row_action_name(const QString& action, const QString& row_name);

}  // namespace orvane
