/*
 * Declares a modal dialog that is given the group names and hands back the chosen one through
 * selected_group(); its widget pointers are set by the constructor.
 */
#pragma once

#include <QDialog>

#include <string>
#include <vector>

class QComboBox;
class QPushButton;

namespace orvane {

// Picks the target group for the ticked accounts.
class BatchGroupDialog : public QDialog {
    Q_OBJECT
public:
    BatchGroupDialog(const std::vector<std::string>& groups, int selected_count, const std::string& current_group,
                     QWidget* parent = nullptr);

    std::string selected_group() const;

    QComboBox* group_combo = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* confirm_button = nullptr;
};

}  // namespace orvane
