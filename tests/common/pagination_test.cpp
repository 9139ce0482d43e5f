/*
 * Checks the page arithmetic behind the pagination controls without opening a window: a page size
 * and a row total go in, and page counts, slices, button states and label texts come out. The
 * tests share no state. page_slice does two jobs, taking the vector's length as the new total and
 * returning the rows of the current page, so set_total is not needed before it.
 */
#include "common/pagination_model.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

struct PageCase {
    const char* name;
    int size;
    int total;
    int pages;
};

TEST(PaginationState, PageCountTable) {
    const PageCase cases[] = {
        {"31 items of 15", 15, 31, 3}, {"30 items of 15", 15, 30, 2}, {"no items", 15, 0, 1},
        {"all on one page", 0, 500, 1}, {"one item", 10, 1, 1},       {"negative size counts as all", -5, 40, 1},
    };
    for (const auto& c : cases) {
        PaginationState state(c.size);
        state.set_total(c.total);
        // Rounds up: 31 rows at 15 per page need 3 pages. No rows still count as 1 page.
        EXPECT_EQ(state.page_count(), c.pages) << c.name;
    }
}

TEST(PaginationState, LastPageHoldsTheRemainderAndButtonsFollowThePage) {
    PaginationState state(15);
    std::vector<int> rows(31);
    for (int i = 0; i < 31; ++i) rows[i] = i;
    EXPECT_EQ(state.page_slice(rows).size(), 15u);
    EXPECT_FALSE(state.can_go_previous());
    EXPECT_TRUE(state.go_next());
    EXPECT_TRUE(state.go_next());
    EXPECT_FALSE(state.go_next());  // already last: nothing happens
    // Page 3 starts at index 30, leaving just the value 30.
    EXPECT_EQ(state.page_slice(rows), std::vector<int>{30});
    EXPECT_EQ(state.page_text(), "第 3 / 3 页");
    EXPECT_EQ(state.total_text(), "共 31 条");
    EXPECT_TRUE(state.can_go_previous());
    EXPECT_FALSE(state.can_go_next());

    PaginationState empty(15);
    empty.set_total(0);
    EXPECT_FALSE(empty.can_go_previous());
    EXPECT_FALSE(empty.can_go_next());
    EXPECT_EQ(empty.page_text(), "第 1 / 1 页");
}

TEST(PaginationState, ShrinkingTotalMovesToTheNewLastPage) {
    PaginationState state(15);
    std::vector<int> rows(40);
    state.page_slice(rows);
    state.go_next();
    state.go_next();
    ASSERT_EQ(state.page(), 3);
    rows.resize(20);
    auto slice = state.page_slice(rows);
    // 20 rows at 15 fill 2 pages, so page 3 is pulled back to 2, which holds rows 15 to 19.
    EXPECT_EQ(state.page(), 2);
    EXPECT_EQ(slice.size(), 5u);
    rows.clear();
    EXPECT_TRUE(state.page_slice(rows).empty());
    EXPECT_EQ(state.page(), 1);
}

TEST(PaginationState, ChoosingAllShowsEveryRowOnOnePage) {
    PaginationState state(15);
    std::vector<int> rows(31);
    state.page_slice(rows);
    state.go_next();
    state.set_page_size(0);
    EXPECT_EQ(state.page_slice(rows).size(), 31u);
    EXPECT_EQ(state.page_text(), "第 1 / 1 页");
    EXPECT_EQ(PaginationState::size_label(0), "全部");
    EXPECT_EQ(PaginationState::size_label(30), "30 条/页");
}

}  // namespace
}  // namespace orvane
