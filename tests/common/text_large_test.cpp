/*
 * Checks UTF-8 validation and character counting on zero-filled mappings, from 4 KiB to just past
 * 2 GiB.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <string_view>

using namespace orvane;

// Texts past 2 GiB are mapped lazily, so only the touched pages cost memory.
TEST(Text, Utf8CheckAndCountsHoldForEveryLength) {
    struct Case {
        const char* name;
        std::size_t size;
        bool damaged_at_end;
        bool valid;
    };
    const Case cases[] = {
        {"small_valid", 4096, false, true},
        {"small_damaged", 4096, true, false},
        {"exactly_2_gib_damaged", std::size_t{1} << 31, true, false},
        {"beyond_2_gib_valid", (std::size_t{1} << 31) + 3, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* memory = ::mmap(nullptr, c.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        ASSERT_NE(memory, MAP_FAILED);
        char* bytes = static_cast<char*>(memory);
        // The damage sits in the very last byte, so only a check that reads to the end can find
        // it.
        if (c.damaged_at_end) bytes[c.size - 1] = static_cast<char>(0xC3);  // a lead byte without its follower
        const std::string_view text(bytes, c.size);
        EXPECT_EQ(is_valid_utf8(text), c.valid);
        // A zero byte is a one-byte character, so the count equals the size; 2^31 + 3 no longer
        // fits a signed 32-bit number.
        if (!c.damaged_at_end && c.size > (std::size_t{1} << 31)) EXPECT_EQ(char_count(text), c.size);
        ::munmap(memory, c.size);
    }
}
