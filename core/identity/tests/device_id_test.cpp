/*
 * Pins down the rules for device IDs: what typed text is accepted, which numbers are valid, how an
 * ID is displayed and how each error reads. Parsing drops spaces and hyphens before it judges the
 * length, and both parsing and the numeric check demand nine digits without a leading zero whose
 * last digit satisfies Luhn. The tests are tables of inputs with the expected ID or error, plus a
 * round trip through the display form.
 */
#include "identity/device_id.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kestavon::identity {
namespace {

// Each case sets either id or error; the loop below takes the success branch when id is set and
// otherwise dereferences error.
struct ParseCase {
    const char* input;
    std::optional<DeviceId> id;
    std::optional<DeviceIdError> error;
};

TEST(DeviceId, ParsesWhatUsersType) {
    const auto wrong_length = DeviceIdError::wrong_length();
    const auto invalid = DeviceIdError::invalid_chars();
    // Luhn doubles every second digit from the right and subtracts 9 from results above 9. For
    // 123456782 that gives 2+7+7+3+5+8+3+4+1 = 40, a multiple of 10; with a final 9 the sum is 47
    // and the check fails. The error cases also fix the order: length is counted in bytes before
    // characters are examined, so nine bytes with a letter are invalid, while ten bytes are a
    // wrong length.
    const std::vector<ParseCase> cases = {
        {"123456782", 123456782, {}},
        {"123 456 782", 123456782, {}},
        {"1234-5678-2", 123456782, {}},
        {" \t123\n456\r782 ", 123456782, {}},
        {"123\u00A0456\u2003782\u3000", 123456782, {}},  // no-break, em and ideographic spaces
        {"123\u202F456\u205F782\u0085", 123456782, {}},
        {"100000009", 100000009, {}},
        {"123456789", {}, DeviceIdError::bad_check_digit()},
        {"12345678", {}, wrong_length},
        {"1234567820", {}, wrong_length},
        {"", {}, wrong_length},
        {"012345678", {}, wrong_length},  // nine digits, but below the range
        {"+12345678", {}, wrong_length},  // a sign leaves eight digits
        {"++1234567", {}, invalid},
        {"12345678x", {}, invalid},
        {"1234.5678", {}, invalid},
        {"12345678\u00E4", {}, wrong_length},      // nine characters, ten bytes
        {"１２３４５６７８２", {}, wrong_length},  // full-width digits are no ASCII digits
        {"123_456_7", {}, invalid},
        {"12345678\xFF", {}, invalid},  // a malformed byte stays and is no digit
    };
    for (const auto& c : cases) {
        auto parsed = parse_device_id(c.input);
        if (c.id) {
            ASSERT_TRUE(parsed.ok()) << c.input << ": " << parsed.error().message();
            EXPECT_EQ(*parsed, *c.id) << c.input;
        } else {
            ASSERT_FALSE(parsed.ok()) << c.input;
            EXPECT_EQ(parsed.error(), *c.error) << c.input << ": " << parsed.error().message();
        }
    }
}

TEST(DeviceId, ChecksRangeAndLuhnDigitOfNumbers) {
    struct Case {
        std::uint64_t number;
        std::optional<DeviceIdError> error;
    };
    // Both ends of the range appear with their neighbours. 100000009 sums to 1+9 = 10 and is the
    // smallest valid ID; 999999998 sums to 80 and is the largest.
    const std::vector<Case> cases = {
        {100000009, {}},
        {999999998, {}},
        {123456782, {}},
        {100000000, DeviceIdError::bad_check_digit()},
        {999999999, DeviceIdError::bad_check_digit()},
        {99999999, DeviceIdError::wrong_length()},
        {1000000000, DeviceIdError::wrong_length()},
        {0, DeviceIdError::wrong_length()},
        {UINT64_MAX, DeviceIdError::wrong_length()},
    };
    for (const auto& c : cases) {
        auto checked = check_device_id(c.number);
        EXPECT_EQ(checked.ok(), !c.error) << c.number;
        // Value and error are read only when the result really holds them; a mismatch has already
        // been reported by the line above.
        if (c.error && !checked.ok()) {
            EXPECT_EQ(checked.error(), *c.error) << c.number;
        } else if (!c.error && checked.ok()) {
            EXPECT_EQ(*checked, c.number);
        }
    }
}

TEST(DeviceId, EveryEightDigitPrefixHasExactlyOneCheckDigit) {
    for (std::uint64_t prefix : {10000000ull, 12345678ull, 55555555ull, 98765432ull, 99999999ull}) {
        int valid = 0;
        // The last digit is not doubled, so the ten candidates give ten consecutive sums, of which
        // exactly one is divisible by 10. For prefix 12345678 the other digits sum to 38, which
        // leaves 2.
        for (std::uint64_t digit = 0; digit < 10; ++digit) valid += check_device_id(prefix * 10 + digit).ok();
        EXPECT_EQ(valid, 1) << prefix;
    }
}

TEST(DeviceId, DisplaysThreeBlocksOfThree) {
    EXPECT_EQ(format_device_id(123456782), "123 456 782");
    EXPECT_EQ(format_device_id(100000009), "100 000 009");
    EXPECT_EQ(parse_device_id(format_device_id(999999998)).value(), 999999998u);
}

TEST(DeviceId, ErrorTexts) {
    EXPECT_STREQ(DeviceIdError::wrong_length().message(), "Device-ID muss genau 9 Ziffern haben");
    EXPECT_STREQ(DeviceIdError::invalid_chars().message(), "Device-ID enthält ungültige Zeichen");
    EXPECT_STREQ(DeviceIdError::bad_check_digit().message(), "Prüfziffer der Device-ID stimmt nicht");
}

}  // namespace
}  // namespace kestavon::identity
