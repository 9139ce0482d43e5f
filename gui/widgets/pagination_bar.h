/*
 * Declares a pager row that owns its paging state and lends it to a table's page. The owner
 * reports the row count with set_total, cuts the visible rows out with page_slice, and does both
 * again whenever changed fires.
 */
#pragma once

#include "common/pagination_model.h"

#include <QWidget>

#include <vector>

class QComboBox;
class QLabel;
class QPushButton;

namespace orvane {

// The pager row under a table. `changed` fires only when the operator picks
// another page or page size, never from set_total/reset.
class PaginationBar : public QWidget {
    Q_OBJECT
public:
    PaginationBar(int default_size, const std::vector<int>& page_sizes, QWidget* parent = nullptr);

    int page_count() const { return state_.page_count(); }
    void set_total(int total_items);
    void reset();
    template <typename T>
    std::vector<T> page_slice(const std::vector<T>& rows) {
        // The labels are redrawn after the cut, so they show the state as the slice left it.
        auto result = state_.page_slice(rows);
        refresh_labels();
        return result;
    }

    const PaginationState& state() const { return state_; }
    QComboBox* size_combo() const { return size_combo_; }
    QPushButton* previous_button() const { return previous_; }
    QPushButton* next_button() const { return next_; }
    QLabel* total_label() const { return total_label_; }
    QLabel* page_label() const { return page_label_; }

signals:
    void changed();

private:
    void refresh_labels();
    void size_chosen(int index);
    void previous_clicked();
    void next_clicked();

    PaginationState state_;
    // The constructor creates these widgets as children of the bar, which deletes them; the
    // accessors lend them out.
    QLabel* total_label_ = nullptr;
    QComboBox* size_combo_ = nullptr;
    QPushButton* previous_ = nullptr;
    QLabel* page_label_ = nullptr;
    QPushButton* next_ = nullptr;
};

}  // namespace orvane
