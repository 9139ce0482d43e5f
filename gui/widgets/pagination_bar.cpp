/*
 * Builds the pager row and keeps its widgets in step with a PaginationState, which does the page
 * arithmetic. A click or a size choice changes the state first, then the labels, and emits changed
 * last, so a listener already finds the new page. set_total and reset redraw without the signal,
 * so a listener may call them while it refills its table.
 */
#include "gui/widgets/pagination_bar.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include <algorithm>

namespace orvane {

PaginationBar::PaginationBar(int default_size, const std::vector<int>& page_sizes, QWidget* parent)
    : QWidget(parent), state_(default_size) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 4, 0, 0);
    row->setSpacing(8);
    row->addStretch();
    total_label_ = new QLabel(this);
    size_combo_ = new QComboBox(this);
    int preselect = -1;
    for (int size : page_sizes) {
        // Negative sizes become 0 before they are labelled and stored. If -5 and 0 were both
        // listed, both entries would carry 0 and the first would be the one to match.
        size = std::max(0, size);
        size_combo_->addItem(QString::fromStdString(PaginationState::size_label(size)), size);
        if (size == state_.page_size() && preselect < 0) preselect = size_combo_->count() - 1;
    }
    if (preselect >= 0) size_combo_->setCurrentIndex(preselect);
    previous_ = new QPushButton(QStringLiteral("上一页"), this);
    page_label_ = new QLabel(this);
    next_ = new QPushButton(QStringLiteral("下一页"), this);
    size_combo_->setAccessibleName(QStringLiteral("每页条数"));
    previous_->setAccessibleName(previous_->text());
    next_->setAccessibleName(next_->text());
    row->addWidget(total_label_);
    row->addWidget(size_combo_);
    row->addWidget(previous_);
    row->addWidget(page_label_);
    row->addWidget(next_);
    // activated fires on the operator's choice only, not when code sets the index.
    connect(size_combo_, QOverload<int>::of(&QComboBox::activated), this, &PaginationBar::size_chosen);
    connect(previous_, &QPushButton::clicked, this, &PaginationBar::previous_clicked);
    connect(next_, &QPushButton::clicked, this, &PaginationBar::next_clicked);
    refresh_labels();
}

void PaginationBar::set_total(int total_items) {
    state_.set_total(total_items);
    refresh_labels();
}

void PaginationBar::reset() {
    state_.reset();
    refresh_labels();
}

void PaginationBar::refresh_labels() {
    total_label_->setText(QString::fromStdString(state_.total_text()));
    page_label_->setText(QString::fromStdString(state_.page_text()));
    previous_->setEnabled(state_.can_go_previous());
    next_->setEnabled(state_.can_go_next());
    // A disabled button explains itself by its tooltip; enabling it clears the text again.
    previous_->setToolTip(previous_->isEnabled() ? QString() : QStringLiteral("已经是第一页"));
    next_->setToolTip(next_->isEnabled() ? QString() : QStringLiteral("已经是最后一页"));
}

void PaginationBar::size_chosen(int index) {
    if (index < 0) return;
    // The number comes from the item's data, so the wording of the label is free to change.
    state_.set_page_size(size_combo_->itemData(index).toInt());
    refresh_labels();
    emit changed();
}

void PaginationBar::previous_clicked() {
    // At the first page the state refuses the step, and no signal is sent for a page that did not
    // change.
    if (!state_.go_previous()) return;
    refresh_labels();
    emit changed();
}

void PaginationBar::next_clicked() {
    if (!state_.go_next()) return;
    refresh_labels();
    emit changed();
}

}  // namespace orvane
