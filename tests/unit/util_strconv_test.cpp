#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/strconv.hpp"

namespace brimvale::util {
namespace {

constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();

// The rows fill this struct by position, so the field order matters. Swapping base and bits would
// still compile, since both are int, and would silently change what the rows test.
struct IntCase {
    const char* text;
    int base;
    int bits;
    std::int64_t value;
    NumError error;
};

class ParseIntTable : public ::testing::TestWithParam<IntCase> {};

// The value is compared for failing rows too. "300" in 8 bits must give both the range error and
// 127, so a parser that reported the error but left 0 behind would fail here.
TEST_P(ParseIntTable, ValueAndError) {
    const IntCase& c = GetParam();
    const ParsedInt got = parse_int(c.text, c.base, c.bits);
    EXPECT_EQ(got.value, c.value) << "text '" << c.text << "' base " << c.base << " bits " << c.bits;
    EXPECT_EQ(got.error, c.error) << "text '" << c.text << "' base " << c.base << " bits " << c.bits;
    // The shortcut has to agree with the error field: true for none, false for syntax as well as
    // for range.
    EXPECT_EQ(got.ok(), c.error == NumError::none);
}

// These fill the error column of the rows. This constant is separate from the ok() member called
// in the test body above.
constexpr NumError ok = NumError::none;
constexpr NumError syn = NumError::syntax;
constexpr NumError rng = NumError::range;

// With base 0 the text picks its own base: 0x is 16, 0b is 2, 0o or a bare leading 0 is 8, and the
// rest is decimal. So "017" is 1*8+7 = 15, while "08081" is a syntax error because 8 is no octal
// digit. At the 64-bit limits the sign decides: 0x8000000000000000 is 2^63, which fits only when
// negated.
INSTANTIATE_TEST_SUITE_P(
    Base0, ParseIntTable,
    ::testing::Values(
        // decimal, signs
        IntCase{"8081", 0, 64, 8081, ok}, IntCase{"+7", 0, 64, 7, ok}, IntCase{"-5", 0, 64, -5, ok},
        IntCase{"-0", 0, 64, 0, ok}, IntCase{"0", 0, 64, 0, ok}, IntCase{"+0", 0, 64, 0, ok},
        // prefixes in both cases
        IntCase{"0x1F91", 0, 64, 8081, ok}, IntCase{"0X1f91", 0, 64, 8081, ok},
        IntCase{"-0x10", 0, 64, -16, ok}, IntCase{"0o17", 0, 64, 15, ok}, IntCase{"0O17", 0, 64, 15, ok},
        IntCase{"017", 0, 64, 15, ok}, IntCase{"0b101", 0, 64, 5, ok}, IntCase{"0B101", 0, 64, 5, ok},
        IntCase{"00", 0, 64, 0, ok},
        // digits that the chosen base does not have
        IntCase{"08081", 0, 64, 0, syn}, IntCase{"09", 0, 64, 0, syn}, IntCase{"0b2", 0, 64, 0, syn},
        IntCase{"0o8", 0, 64, 0, syn}, IntCase{"0xG", 0, 64, 0, syn}, IntCase{"1F", 0, 64, 0, syn},
        // a prefix without digits
        IntCase{"0x", 0, 64, 0, syn}, IntCase{"0b", 0, 64, 0, syn}, IntCase{"0o", 0, 64, 0, syn},
        IntCase{"-0x", 0, 64, 0, syn},
        // underscores: between digits and after a prefix only
        IntCase{"1_000", 0, 64, 1000, ok}, IntCase{"0x_1F", 0, 64, 31, ok}, IntCase{"0_17", 0, 64, 15, ok},
        IntCase{"-1_0", 0, 64, -10, ok}, IntCase{"0b1_0_1", 0, 64, 5, ok}, IntCase{"1__0", 0, 64, 0, syn},
        IntCase{"_1", 0, 64, 0, syn}, IntCase{"1_", 0, 64, 0, syn}, IntCase{"-_1", 0, 64, 0, syn},
        IntCase{"0x__1", 0, 64, 0, syn}, IntCase{"_", 0, 64, 0, syn},
        // empty, lone signs, blanks and other junk
        IntCase{"", 0, 64, 0, syn}, IntCase{"+", 0, 64, 0, syn}, IntCase{"-", 0, 64, 0, syn},
        IntCase{"+-1", 0, 64, 0, syn}, IntCase{"--1", 0, 64, 0, syn}, IntCase{" 30", 0, 64, 0, syn},
        IntCase{"30 ", 0, 64, 0, syn}, IntCase{"3 0", 0, 64, 0, syn}, IntCase{"abc", 0, 64, 0, syn},
        IntCase{"1.5", 0, 64, 0, syn}, IntCase{"1e3", 0, 64, 0, syn},
        // 64-bit limits
        IntCase{"9223372036854775807", 0, 64, kMax64, ok}, IntCase{"-9223372036854775808", 0, 64, kMin64, ok},
        IntCase{"9223372036854775808", 0, 64, kMax64, rng},
        IntCase{"-9223372036854775809", 0, 64, kMin64, rng}, IntCase{"0x7fffffffffffffff", 0, 64, kMax64, ok},
        IntCase{"0xffffffffffffffff", 0, 64, kMax64, rng}, IntCase{"-0x8000000000000000", 0, 64, kMin64, ok},
        IntCase{"99999999999999999999999", 0, 64, kMax64, rng},
        IntCase{"-99999999999999999999999", 0, 64, kMin64, rng}));

INSTANTIATE_TEST_SUITE_P(
    Base10AndSmallSizes, ParseIntTable,
    ::testing::Values(
        // base 10 knows no prefixes and no underscores
        IntCase{"30", 10, 64, 30, ok}, IntCase{"+7", 10, 64, 7, ok}, IntCase{"-5", 10, 64, -5, ok},
        IntCase{"007", 10, 64, 7, ok}, IntCase{"08081", 10, 64, 8081, ok}, IntCase{"0x10", 10, 64, 0, syn},
        IntCase{"1_000", 10, 64, 0, syn}, IntCase{"", 10, 64, 0, syn}, IntCase{" 30", 10, 64, 0, syn},
        IntCase{"99999999999999999999", 10, 64, kMax64, rng},
        IntCase{"-99999999999999999999", 10, 64, kMin64, rng},
        // 8-bit limits
        IntCase{"127", 10, 8, 127, ok}, IntCase{"-128", 10, 8, -128, ok}, IntCase{"128", 10, 8, 127, rng},
        IntCase{"-129", 10, 8, -128, rng}, IntCase{"300", 10, 8, 127, rng}, IntCase{"-300", 10, 8, -128, rng},
        IntCase{"0x7f", 0, 8, 127, ok}, IntCase{"0x80", 0, 8, 127, rng}, IntCase{"-0x80", 0, 8, -128, ok},
        IntCase{"-0x81", 0, 8, -128, rng},
        // 32-bit limits
        IntCase{"2147483647", 10, 32, 2147483647, ok}, IntCase{"2147483648", 10, 32, 2147483647, rng},
        IntCase{"-2147483648", 10, 32, -2147483648LL, ok}, IntCase{"-2147483649", 10, 32, -2147483648LL, rng},
        // 1 bit holds -1 and 0; a magnitude beyond the unsigned bit range is out of range with
        // either sign
        IntCase{"0", 10, 1, 0, ok}, IntCase{"-1", 10, 1, -1, ok}, IntCase{"1", 10, 1, 0, rng},
        IntCase{"-2", 10, 1, -1, rng}, IntCase{"-0b1_0_1", 0, 1, -1, rng}));

// Words pass in all lower case, all upper case or with only the first letter capital.
TEST(ParseBool, AcceptsExactlyTheListedSpellings) {
    for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
        EXPECT_EQ(parse_bool(t), std::optional<bool>(true)) << t;
    }
    for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
        EXPECT_EQ(parse_bool(f), std::optional<bool>(false)) << f;
    }
    // A refused text gives an empty optional, not false, so a caller can tell "no" from "0". "01"
    // and "truee" show that the whole text has to match, not just its start.
    for (const char* bad : {"", "yes", "no", "y", "n", "on", "off", "tRUE", "TrUe", "fALSE", " true", "true ",
                            "01", "2", "-1", "truee"}) {
        EXPECT_EQ(parse_bool(bad), std::nullopt) << "'" << bad << "'";
    }
}

// The expected texts are raw strings, so their backslashes are real output characters: a newline
// in the input comes out as a backslash and an n, and the byte 0x01 as the four characters \x01.
TEST(NumErrorText, NamesTheInputQuotedAndTheReason) {
    EXPECT_EQ(num_error_text("abc", NumError::syntax), R"(parsing "abc": invalid syntax)");
    EXPECT_EQ(num_error_text("300", NumError::range), R"(parsing "300": value out of range)");
    EXPECT_EQ(num_error_text("", NumError::syntax), R"(parsing "": invalid syntax)");
    // Quotes, backslashes and control characters are escaped so the text stays on one line.
    EXPECT_EQ(num_error_text("a\"b\\c\nd\x01", NumError::syntax),
              R"(parsing "a\"b\\c\nd\x01": invalid syntax)");
}

}  // namespace
}  // namespace brimvale::util
