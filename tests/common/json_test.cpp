/*
 * Runs the shared JSON helpers against tables of cases: whole numbers read from an object's field,
 * the bounded text reader, and the short excerpt of a value. Each row pairs an input with its
 * expected result, and SCOPED_TRACE puts the row's name into a failure. The whole-number rows are
 * read in both forms, so one row shows where the two agree and where they part. For a refused
 * text, both the kind and the position of the refusal are checked.
 */
#include "common/json.h"

#include "common/app_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>

namespace orvane {
namespace {

// The two forms the program reads: a paged service's counts (a sign allowed,
// an empty text refused, decimals trusted below 9e15) and an update feed's
// codes and sizes (digits only, an empty text as 0, decimals below 9e18).
constexpr WholeNumberForm SERVICE{.signed_text = true, .empty_text_is_zero = false, .decimal_limit = 9e15};
constexpr WholeNumberForm FEED{.signed_text = false, .empty_text_is_zero = true, .decimal_limit = 9e18};

TEST(JsonWholeNumber, EachFormAcceptsAndRefusesItsCases) {
    constexpr double INFINITE = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Json> value;  // the field "n"; none: no such field
        // Here nullopt means that the form refuses the value, while in the value column it means
        // that the field is left out; an absent field is therefore expected to read as 0, not as a
        // refusal.
        std::optional<long long> service, feed;
    };
    // Decimals are bounded by size and digit texts by length. 1e16 lies above 9e15 and below 9e18,
    // so only FEED takes it; eighteen digits pass and nineteen do not, although
    // 1000000000000000000 would still fit a long long. A sign is not counted among the digits.
    const Case cases[] = {
        {"absent", std::nullopt, 0, 0},
        {"null", Json(nullptr), 0, 0},
        {"integer", 42, 42, 42},
        {"negative_integer", -7, -7, -7},
        {"integral_decimal", 3.0, 3, 3},
        {"fraction", 2.5, std::nullopt, std::nullopt},
        {"decimal_between_the_limits", 1e16, std::nullopt, 10'000'000'000'000'000LL},
        {"decimal_beyond_both_limits", 1e19, std::nullopt, std::nullopt},
        {"infinite_decimal", INFINITE, std::nullopt, std::nullopt},
        {"digit_text_with_blanks", " 12\t", 12, 12},
        {"plus_sign", "+5", 5, std::nullopt},
        {"minus_sign", "-5", -5, std::nullopt},
        {"sign_alone", "-", std::nullopt, std::nullopt},
        {"empty_text", "", std::nullopt, 0},
        {"blank_text", "  ", std::nullopt, 0},
        {"eighteen_digits", "999999999999999999", 999'999'999'999'999'999LL, 999'999'999'999'999'999LL},
        {"signed_eighteen_digits", "-999999999999999999", -999'999'999'999'999'999LL, std::nullopt},
        {"nineteen_digits", "1000000000000000000", std::nullopt, std::nullopt},
        {"decimal_text", "1.0", std::nullopt, std::nullopt},
        {"trailing_letters", "12a", std::nullopt, std::nullopt},
        {"full_width_digits", "１２", std::nullopt, std::nullopt},
        // As read from a document: positive numbers arrive unsigned.
        {"parsed_integer", Json::parse("42"), 42, 42},
        {"largest_signed", Json::parse("9223372036854775807"), std::numeric_limits<long long>::max(),
         std::numeric_limits<long long>::max()},
        {"beyond_the_signed_range", Json::parse("9223372036854775808"), std::nullopt, std::nullopt},
        {"largest_unsigned", Json::parse("18446744073709551615"), std::nullopt, std::nullopt},
        {"boolean", true, std::nullopt, std::nullopt},
        {"list", Json::array({1}), std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json object = Json::object();
        // Leaving the field out and storing Json(nullptr) are two different inputs, and both have
        // to read as 0.
        if (c.value) object["n"] = *c.value;
        EXPECT_EQ(json_whole_number(object, "n", SERVICE), c.service);
        EXPECT_EQ(json_whole_number(object, "n", FEED), c.feed);
    }
}

TEST(JsonWholeNumber, AnythingButAnObjectHasNoFieldsAndReadsAsZero) {
    // The array holds an object that does have "n", so the reader must not look for the field
    // inside a list's members.
    for (const Json& holder : {Json(), Json::array({Json{{"n", 5}}}), Json("n"), Json(5)}) {
        EXPECT_EQ(json_whole_number(holder, "n", SERVICE), 0) << holder.dump();
        EXPECT_EQ(json_whole_number(holder, "n", FEED), 0) << holder.dump();
    }
}

// Every text from outside is read through one reader: these are the
// inputs that crashed or flooded its callers before.
TEST(JsonReader, RefusesWhatCannotBeHandledSafely) {
    // Wraps the inner text in the given number of brackets: nested(2) gives [[1]].
    auto nested = [](int depth, const std::string& inner = "1") {
        return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
    };
    using Kind = JsonRefusal::Kind;
    struct Case {
        const char* name;
        std::string text;
        std::size_t max_bytes;
        std::optional<Kind> refused;  // none: accepted
        // Compared for refused rows only; accepted rows carry 0, 0 as filler.
        int line, column;             // of the refusal
    };
    // Positions count from 1. The 65th bracket is the first one too deep, so 65 and 60,000 levels
    // are both refused at column 65. The 60,000 case is 120,001 bytes long and needs the larger
    // size limit, or its size would be refused instead. In 1e400 the number fills columns 21 to 25
    // and the refusal points at its last character. Texts with a NUL give their length, because a
    // plain literal would end at that byte.
    const Case cases[] = {
        {"flat_object", R"({"a": [1, 2, {"b": null}]})", 1024, std::nullopt, 0, 0},
        {"depth_at_the_limit", nested(64), 1024, std::nullopt, 0, 0},
        {"one_level_too_deep", nested(65), 1024, Kind::too_deep, 1, 65},
        {"sixty_thousand_deep", nested(60000), 1 << 20, Kind::too_deep, 1, 65},
        {"brackets_inside_text_do_not_count", "[\"" + std::string(100, '[') + "\"]", 1024, std::nullopt, 0, 0},
        {"escaped_quote_keeps_the_text_open", R"(["\"[[[[", 1])", 1024, std::nullopt, 0, 0},
        {"one_byte_over_the_size", std::string(1023, ' ') + "{}", 1024, Kind::too_large, 1, 1},
        {"nul_after_a_whole_value", std::string("{}\0{\"upload.poll_ms\": 5}", 24), 1024, Kind::nul_byte, 1, 3},
        {"nul_inside_a_text", std::string("[\"a\0b\"]", 7), 1024, Kind::nul_byte, 1, 4},
        {"number_beyond_double", "{\n  \"upload.poll_ms\": 1e400\n}", 1024, Kind::invalid, 2, 25},
        {"broken_on_line_three", "{\n\"a\": 1,\n  \"b\" 2}", 1024, Kind::invalid, 3, 7},
        {"empty_text", "", 1024, Kind::invalid, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JsonRefusal refusal;
        std::optional<Json> value = read_json(c.text, {c.max_bytes}, &refusal);
        if (!c.refused) {
            EXPECT_TRUE(value.has_value()) << refusal.message;
            continue;
        }
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(refusal.kind, *c.refused);
        EXPECT_EQ(refusal.line, c.line);
        EXPECT_EQ(refusal.column, c.column);
        EXPECT_EQ(refusal.message.find("parse"), std::string::npos) << "the library's own text: " << refusal.message;
    }
    try {
        // The throwing form puts the caller's label in front of the refusal. 201 bytes are within
        // the limit of 1024, so depth is the reason reported.
        parse_json(nested(100), {1024}, "更新配置");
        FAIL() << "accepted";
    } catch (const AppError& error) {
        EXPECT_STREQ(error.what(), "更新配置无效：第 1 行第 65 列：嵌套超过 64 层。");
    }
}

// An excerpt never walks into a value: one built 200,000 levels deep (by
// moving, without recursion) overflowed the stack of any dump.
TEST(JsonReader, ExcerptOfAnyValueIsShortAndFlat) {
    Json deep = 1;
    for (int i = 0; i < 200000; ++i) {
        Json outer = Json::array();
        // Moving hands the inner value over as it is; a copy would have to walk through the levels
        // built so far.
        outer.push_back(std::move(deep));
        deep = std::move(outer);
    }
    // The deep member goes in last: an ordered object that grows copies the
    // members it holds.
    Json object = Json::object();
    object["text"] = std::string(100000, 'x');
    object["total"] = std::move(deep);
    struct Case {
        const char* name;
        // A reference, because copying the deep value into the table would recurse through all its
        // levels.
        const Json& value;
        std::string excerpt;
    };
    const Json number = 12.5;
    const Case cases[] = {
        {"deep_member", object, "{\"text\":\"" + std::string(90, 'x') + "…"},
        {"deep_value_itself", object["total"], "[[…]]"},
        {"scalar", number, "12.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string excerpt = json_excerpt(c.value, 100);
        // The limit of 100 counts bytes of content; the closing ellipsis, three bytes in UTF-8,
        // comes on top.
        EXPECT_LE(excerpt.size(), 100u + std::string("…").size());
        // Only the first 20 bytes are compared. The two short excerpts, 7 and 4 bytes, are thereby
        // compared whole, and the long one by its opening and its first eleven x.
        EXPECT_EQ(excerpt.substr(0, 20), c.excerpt.substr(0, 20));
    }
}

}  // namespace
}  // namespace orvane
