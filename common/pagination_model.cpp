/*
 * Keeps the current page, the item total and the page size of a pager consistent and derives
 * ranges and labels from them. Page moves pass through go_to, which clamps to the range that
 * page_count computes from the latest total, so the total has to be set before moving.
 */
#include "common/pagination_model.h"

#include <fmt/format.h>

#include <algorithm>

namespace orvane {

PaginationState::PaginationState(int default_size) : page_size_(std::max(0, default_size)) {}

int PaginationState::page_count() const {
    // Size 0 puts everything on one page and must not reach the division.
    if (page_size_ <= 0) return 1;
    // Rounds up: 21 items at 10 per page give 30 / 10 = 3. An empty list still has page 1.
    return std::max(1, (total_ + page_size_ - 1) / page_size_);
}

void PaginationState::set_total(int total_items) {
    total_ = std::max(0, total_items);
    page_ = std::clamp(page_, 1, page_count());
}

void PaginationState::set_page_size(int size) {
    page_size_ = std::max(0, size);
    page_ = 1;
}

bool PaginationState::go_to(int target) {
    target = std::clamp(target, 1, page_count());
    if (target == page_) return false;
    page_ = target;
    return true;
}

bool PaginationState::go_previous() { return go_to(page_ - 1); }
bool PaginationState::go_next() { return go_to(page_ + 1); }

std::pair<std::size_t, std::size_t> PaginationState::slice_range(std::size_t count) {
    set_total(static_cast<int>(std::min<std::size_t>(count, 0x7fffffff)));
    if (page_size_ <= 0) return {0, count};
    // Page 3 of 21 items at 10 per page starts at 20 and has min(10, 1) = 1 row.
    std::size_t offset = static_cast<std::size_t>(page_ - 1) * static_cast<std::size_t>(page_size_);
    if (offset >= count) return {count, 0};
    return {offset, std::min<std::size_t>(static_cast<std::size_t>(page_size_), count - offset)};
}

std::string PaginationState::total_text() const { return fmt::format("共 {} 条", total_); }

std::string PaginationState::page_text() const { return fmt::format("第 {} / {} 页", page_, page_count()); }

std::string PaginationState::size_label(int size) {
    if (size <= 0) return "全部";
    return fmt::format("{} 条/页", size);
}

}  // namespace orvane
