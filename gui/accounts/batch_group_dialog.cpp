/*
 * Builds a modal box that asks which group a number of accounts should move to. The constructor
 * lays out the widgets, fills the combo box and wires the two buttons to QDialog's accept and
 * reject. Nothing is moved or stored here. Whoever runs the dialog has to check its result before
 * reading selected_group(), because the combo box still holds a choice after a cancel.
 */
#include "gui/accounts/batch_group_dialog.h"

#include "common/text.h"
#include "gui/widgets/text.h"
#include "store/records.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvane {

BatchGroupDialog::BatchGroupDialog(const std::vector<std::string>& groups, int selected_count,
                                   const std::string& current_group, QWidget* parent)
    : QDialog(parent) {
    setModal(true);
    setObjectName(QStringLiteral("root"));
    setWindowTitle(QStringLiteral("批量设置账号分组"));
    setMinimumSize(540, 360);
    resize(580, 390);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 22);
    layout->setSpacing(14);
    auto* heading = new QLabel(QStringLiteral("批量设置账号分组"));
    heading->setObjectName(QStringLiteral("title"));
    layout->addWidget(heading);
    auto* description = new QLabel(
        QStringLiteral("已选择 %1 个账号。请选择目标分组，确认后这些账号会统一移动到该分组。").arg(selected_count));
    description->setObjectName(QStringLiteral("muted"));
    description->setWordWrap(true);
    layout->addWidget(description);

    auto* card = new QFrame;
    card->setObjectName(QStringLiteral("card"));
    auto* card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(18, 16, 18, 16);
    auto* group_label = new QLabel(QStringLiteral("目标分组"));
    card_layout->addWidget(group_label);
    group_combo = new QComboBox;
    group_combo->setAccessibleName(group_label->text());
    group_label->setBuddy(group_combo);
    group_combo->setMinimumHeight(54);
    // With no groups given the combo box still gets one entry, the default group, so there is
    // something to confirm.
    if (groups.empty()) {
        group_combo->addItem(QString::fromUtf8(DEFAULT_GROUP));
    } else {
        for (const auto& group : groups) group_combo->addItem(qs(group));
    }
    // findText() gives -1 for a name that is not in the list, and the combo box then stays on its
    // first entry. With groups A, B, C and the current group C the index is 2.
    if (!current_group.empty()) {
        int index = group_combo->findText(qs(current_group));
        if (index >= 0) group_combo->setCurrentIndex(index);
    }
    card_layout->addWidget(group_combo);
    layout->addWidget(card);
    layout->addStretch();

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_button = new QPushButton(QStringLiteral("取消"));
    cancel_button->setMinimumWidth(100);
    confirm_button = new QPushButton(QStringLiteral("确认设置分组"));
    confirm_button->setObjectName(QStringLiteral("primary"));
    confirm_button->setMinimumWidth(150);
    // Enter confirms, Esc cancels.
    cancel_button->setAutoDefault(false);
    confirm_button->setDefault(true);
    for (auto* button : {cancel_button, confirm_button}) button->setAccessibleName(button->text());
    buttons->addWidget(cancel_button);
    buttons->addWidget(confirm_button);
    layout->addLayout(buttons);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm_button, &QPushButton::clicked, this, &QDialog::accept);
}

// Read from the combo box on each call, so it also works after the dialog has closed, as long as
// the object exists.
std::string BatchGroupDialog::selected_group() const { return trim(group_combo->currentText().toStdString()); }

}  // namespace orvane
