/*
 * Checks that Params turns added values into the parallel arrays libpq takes, and that a default
 * Rows can be asked without holding a result. Values are added by chained calls and found in the
 * arrays by their order of adding. Binary values have format 1 and depend on their length; the
 * others go as text with format 0. Borrowed values are not copied, so the caller's bytes must
 * outlive the use of the arrays.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>

#include "pg/pg.hpp"

namespace brimvale::pg {
namespace {

TEST(Params, BuildsLibpqArraysWithFormatsPerKind) {
    Params p;
    std::string bytes("\x00\x01\xff", 3);
    p.text("abc").integer(-42).null().binary(bytes).real(1.5).text("");
    ASSERT_EQ(p.size(), 6u);

    const char* const* v = p.values();
    const int* len = p.lengths();
    const int* fmt = p.formats();

    EXPECT_STREQ(v[0], "abc");
    EXPECT_STREQ(v[1], "-42");
    EXPECT_EQ(v[2], nullptr);  // NULL is a null pointer, not an empty text
    ASSERT_NE(v[3], nullptr);
    // The length is needed here: read as a C string, the value would end at its first byte, a NUL.
    EXPECT_EQ(std::string(v[3], len[3]), bytes);
    EXPECT_STREQ(v[4], "1.5");
    ASSERT_NE(v[5], nullptr);
    EXPECT_STREQ(v[5], "");

    const int want_formats[] = {0, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(fmt[i], want_formats[i]) << i;
    EXPECT_EQ(len[3], 3);
}

TEST(Params, BorrowedBinaryIsSentFromWhereItIs) {
    const std::string image("\x00\x01\x02\x03", 4);
    Params p;
    p.text("a").binary_ref(image).binary_ref(std::string_view()).text("b");
    const char* const* v = p.values();
    const int* len = p.lengths();
    const int* fmt = p.formats();
    EXPECT_EQ(v[1], image.data());  // no copy of ours
    EXPECT_EQ(len[1], 4);
    EXPECT_EQ(fmt[1], 1);
    // libpq takes a null pointer for SQL NULL, and a default string_view has a null data pointer,
    // so an empty value must get some other address.
    ASSERT_NE(v[2], nullptr);  // empty, not NULL
    EXPECT_EQ(len[2], 0);
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[3], "b");
    EXPECT_EQ(p.nul_in_text(), -1);
}

// A borrowed text too: the record's own bytes, which end in the NUL libpq reads up to; it counts
// in the statement's size, and a NUL inside it is found like one in a text of ours.
TEST(Params, BorrowedTextIsSentFromWhereItIs) {
    const std::string description(3'000'000, 'd');
    const std::string nul("x\0y", 3);
    Params p;
    p.text("a").text_ref(description).binary("b");
    EXPECT_EQ(p.values()[1], description.c_str());
    EXPECT_EQ(p.lengths()[1], 3'000'000);
    EXPECT_EQ(p.formats()[1], 0);
    EXPECT_EQ(p.bytes(), 1u + 3'000'000u + 1u);
    EXPECT_EQ(p.nul_in_text(), -1);
    p.text_ref(nul).text(std::string("\0", 1));
    EXPECT_EQ(p.nul_in_text(), 3);  // the first of the two
}

TEST(Params, IntegersCoverTheWholeRange) {
    Params p;
    // The smallest value has no positive counterpart in int64, so its digits cannot come from
    // plain negation.
    p.integer(std::numeric_limits<std::int64_t>::min())
        .integer(0)
        .integer(std::numeric_limits<std::int64_t>::max());
    EXPECT_STREQ(p.values()[0], "-9223372036854775808");
    EXPECT_STREQ(p.values()[1], "0");
    EXPECT_STREQ(p.values()[2], "9223372036854775807");
}

TEST(Params, RealIsTheShortestTextThatReadsBackTheSameDouble) {
    struct Case {
        double in;
        const char* want;
    };
    // 0.7f widened to double is a different number from 0.7 and keeps its own digits. The special
    // values use the spellings PostgreSQL reads.
    const Case cases[] = {
        {static_cast<double>(0.7f), "0.699999988079071"},  // a float32 threshold widened to double
        {0.7, "0.7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0, "1"},
        {-0.0, "-0"},
        {1e21, "1e+21"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto& c : cases) {
        Params p;
        p.real(c.in);
        EXPECT_STREQ(p.values()[0], c.want);
        // NaN is equal to nothing, itself included, so reading back is checked for finite values
        // alone.
        if (std::isfinite(c.in)) {
            EXPECT_EQ(std::strtod(p.values()[0], nullptr), c.in) << c.want;
        }
    }
}

TEST(Params, FindsNulBytesOnlyInTextParameters) {
    Params p;
    // Binary may hold a NUL because its length travels with it, whereas a text would be cut short
    // there. The answer is the parameter's index, counted from zero, or -1.
    p.text("fine").binary(std::string("a\0b", 3)).null();
    EXPECT_EQ(p.nul_in_text(), -1);
    p.text(std::string("x\0y", 3));
    EXPECT_EQ(p.nul_in_text(), 3);
}

TEST(Params, ArraysStayValidAfterMoreParametersAreAdded) {
    Params p;
    p.text("a");
    (void)p.values();
    for (int i = 0; i < 100; ++i) p.integer(i);
    // The arrays are fetched again because adding may have moved them. The integers 0 to 99 sit at
    // indexes 1 to 100, behind "a".
    const char* const* v = p.values();
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[100], "99");
}

TEST(Rows, AnEmptyResultAnswersSafely) {
    // No server result backs this object. A cell that does not exist counts as NULL and reads as
    // an empty text, and an unknown column name gives -1.
    Rows r;
    EXPECT_EQ(r.size(), 0);
    EXPECT_EQ(r.columns(), 0);
    EXPECT_EQ(r.column("x"), -1);
    EXPECT_TRUE(r.is_null(0, 0));
    EXPECT_EQ(r.get(0, 0), "");
    EXPECT_EQ(r.affected(), 0);
    EXPECT_EQ(r.command(), "");
}

}  // namespace
}  // namespace brimvale::pg
