#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace orvane {

// The arithmetic of a pager: current page (from 1), total items, page size
// (0 = everything on one page). No widgets, so the rules test on their own.
class PaginationState {
public:
    explicit PaginationState(int default_size = 0);

    int page() const { return page_; }
    int total() const { return total_; }
    int page_size() const { return page_size_; }

    int page_count() const;
    // Clamps the current page into the new range.
    void set_total(int total_items);
    void reset() { page_ = 1; }
    // A new page size starts again at page 1.
    void set_page_size(int size);
    // One page back or forward; false when the page did not change.
    bool go_previous();
    bool go_next();
    bool can_go_previous() const { return page_ > 1; }
    bool can_go_next() const { return page_ < page_count(); }

    // set_total(count), then the [offset, offset + length) range of the
    // current page.
    std::pair<std::size_t, std::size_t> slice_range(std::size_t count);

    template <typename T>
    std::vector<T> page_slice(const std::vector<T>& rows) {
        auto [offset, length] = slice_range(rows.size());
        return std::vector<T>(rows.begin() + static_cast<std::ptrdiff_t>(offset),
                              rows.begin() + static_cast<std::ptrdiff_t>(offset + length));
    }

    std::string total_text() const;
    std::string page_text() const;
    static std::string size_label(int size);

private:
    bool go_to(int target);

    int page_ = 1;
    int total_ = 0;
    int page_size_ = 0;
};

}  // namespace orvane
