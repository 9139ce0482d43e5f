/*
 * Checks how a whole number is read from the field of a JSON object under two sets of rules. Each
 * table row puts one value into a fresh object and reads it with both forms, so the two
 * expectations side by side show where the forms part. A second test covers holders that are not
 * objects at all.
 */
#include "common/json.h"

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
// The sign setting governs text only: the JSON integer -7 is accepted by this form too, while the
// text "-5" is refused.
constexpr WholeNumberForm FEED{.signed_text = false, .empty_text_is_zero = true, .decimal_limit = 9e18};

TEST(JsonWholeNumber, EachFormAcceptsAndRefusesItsCases) {
    constexpr double INFINITE = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<Json> value;  // the field "n"; none: no such field
        // An empty optional here means the value is refused, which differs from an accepted 0.
        std::optional<long long> service, feed;
    };
    // Decimals are judged by size and by having no fraction: 1e16 lies above 9e15 but below 9e18,
    // so only FEED takes it. Text is capped at eighteen digits, so 1000000000000000000 is refused
    // although it would fit a long long. Unsigned values pass up to the largest signed one and are
    // refused from the next number on.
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
        // The "absent" row leaves the object without the key, while the "null" row stores a real
        // null; both must read as 0.
        if (c.value) object["n"] = *c.value;
        EXPECT_EQ(json_whole_number(object, "n", SERVICE), c.service);
        EXPECT_EQ(json_whole_number(object, "n", FEED), c.feed);
    }
}

TEST(JsonWholeNumber, AnythingButAnObjectHasNoFieldsAndReadsAsZero) {
    // The array wraps an object that does have "n" set to 5, so a result of 0 shows that the
    // lookup does not descend into elements.
    for (const Json& holder : {Json(), Json::array({Json{{"n", 5}}}), Json("n"), Json(5)}) {
        // The expected value is a real 0, so a refusal would fail this check.
        EXPECT_EQ(json_whole_number(holder, "n", SERVICE), 0) << holder.dump();
        EXPECT_EQ(json_whole_number(holder, "n", FEED), 0) << holder.dump();
    }
}

}  // namespace
}  // namespace orvane
