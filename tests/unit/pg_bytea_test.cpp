#include <gtest/gtest.h>

#include <random>

#include "pg/pg.hpp"

namespace brimvale::pg {
namespace {

using Bytes = std::vector<std::string>;

// Gives the 256 byte values in order, among them NUL, the quote and the backslash. The counter is
// an int because an 8-bit one could not reach 256 and the loop would not end.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
    return s;
}

TEST(EncodeByteaArray, WritesEveryElementInQuotedHexForm) {
    struct Case {
        Bytes in;
        std::string want;
    };
    // The backslash of the \x prefix is doubled because it stands inside a quoted array element.
    // The last case holds array punctuation, which needs no escaping of its own once it is hex:
    // quote, braces, comma and backslash become 22 7b 7d 2c 5c.
    const Case cases[] = {
        {{}, "{}"},
        {{""}, R"({"\\x"})"},
        {{"ab"}, R"({"\\x6162"})"},
        {{"ab", "", std::string("\x00\xff\x10", 3)}, R"({"\\x6162","\\x","\\x00ff10"})"},
        {{"\"{},\\"}, R"({"\\x227b7d2c5c"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(encode_bytea_array(c.in), c.want);
}

TEST(DecodeBytea, ReadsHexAndEscapeForms) {
    struct Case {
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {R"(\x)", ""},
        {R"(\x6162)", "ab"},
        {R"(\x00FFaB)", std::string("\x00\xff\xab", 3)},
        {"", ""},
        {"abc", "abc"},
        {R"(a\\b)", "a\\b"},
        {R"(\000\377\101)", std::string("\x00\xff"
                                        "A",
                                        3)},
        {R"(x\\\001)", std::string("x\\\x01", 3)},
    };
    for (const auto& c : cases) {
        auto got = decode_bytea(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(DecodeBytea, RefusesMalformedValues) {
    // The hex inputs have an odd digit count, a character that is no hex digit, or a space between
    // pairs. In the escape inputs a backslash is followed by neither a second one nor three octal
    // digits up to 377: \400 would be 256, too large for a byte.
    for (const char* in :
         {R"(\x6)", R"(\x616)", R"(\xzz)", R"(\x61 62)", R"(\x6g)", R"(a\b)", R"(\4000)", R"(\12)", "\\"}) {
        auto got = decode_bytea(in);
        ASSERT_FALSE(got) << in;
        EXPECT_NE(got.error().message().find("invalid bytea value"), std::string::npos)
            << got.error().message();
    }
}

TEST(DecodeByteaArray, ReadsTheServersTextForms) {
    struct Case {
        std::string in;
        Bytes want;
    };
    const Case cases[] = {
        {"{}", {}},
        {" { } ", {}},
        {R"({"\\x6162","\\x"})", {"ab", ""}},
        {R"({"\\x6162",NULL,"\\x63"})", {"ab", "", "c"}},
        {R"({NULL})", {""}},
        {R"({null , "\\x61" })", {"", "a"}},
        {R"([0:1]={"\\x61","\\x62"})", {"a", "b"}},
        // escape output form: unquoted when nothing needs quoting, escapes doubled inside quotes
        {R"({abc,"a b","\\\\","\\001"})", {"abc", "a b", "\\", std::string("\x01", 1)}},
        // an element that spells NULL but is quoted or escaped is data, not NULL
        {R"({"NULL",\NULL})", {"NULL", "NULL"}},
    };
    for (const auto& c : cases) {
        auto got = decode_bytea_array(c.in);
        ASSERT_TRUE(got) << c.in << ": " << got.error().message();
        EXPECT_EQ(*got, c.want) << c.in;
    }
}

TEST(DecodeByteaArray, RefusesMalformedArrays) {
    // Faults in the array's structure and faults inside an element, such as the odd digit count in
    // "\\x6", are reported under the same heading. Nested arrays are refused with or without a
    // bounds prefix.
    for (const char* in :
         {"", "{", "abc", R"({"\\x61")", R"({"\\x61"}x)", R"({"\\x6"})", R"({"\\xzz"})", R"({{"\\x61"}})",
          R"([1:1][1:1]={{"\\x61"}})", R"({"\\x61" "\\x62"})", "{,}", "{a,}", R"({"\\x61)", R"({a"b})"}) {
        auto got = decode_bytea_array(in);
        ASSERT_FALSE(got) << in;
        EXPECT_NE(got.error().message().find("malformed bytea array"), std::string::npos)
            << got.error().message();
    }
}

TEST(ByteaArray, RoundTripsEveryByteValueAndLargeElements) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 rng(7);
    std::string big(300 * 1024, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    const Bytes in = {all_bytes(), "", big, std::string(1, '"'), std::string(1, '\\')};

    auto decoded = decode_bytea_array(encode_bytea_array(in));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, in);

    std::string hex = "\\x";
    // The unsigned type matters: with a signed char, a byte such as 0xff would be negative and ch
    // >> 4 would index before the digits. For 0xab the two steps append a and b.
    for (unsigned char ch : all_bytes()) {
        const char* d = "0123456789abcdef";
        hex += d[ch >> 4];
        hex += d[ch & 15];
    }
    auto one = decode_bytea(hex);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, all_bytes());
}

}  // namespace
}  // namespace brimvale::pg

namespace brimvale::pg {
namespace {

// The binary array layout the server's array receiver expects: dimensions, a NULL flag, the
// element type, then length and lower bound per dimension, then each element's length and bytes.
TEST(EncodeByteaArrayBinary, WritesTheServersBinaryArrayLayout) {
    using namespace std::string_literals;
    EXPECT_EQ(encode_bytea_array_binary({}), "\0\0\0\0\0\0\0\0\0\0\0\x11"s);
    EXPECT_EQ(encode_bytea_array_binary({"ab", ""}),
              "\0\0\0\x01\0\0\0\0\0\0\0\x11\0\0\0\x02\0\0\0\x01\0\0\0\x02"
              "ab\0\0\0\0"s);
    const std::string big(70000, '\xff');
    const std::string enc = encode_bytea_array_binary({big});
    ASSERT_EQ(enc.size(), 20u + 4 + big.size());
    EXPECT_EQ(enc.substr(20, 4), "\0\x01\x11\x70"s);  // 70000 in network order
    EXPECT_EQ(enc.substr(24), big);
}

// The writer fills one buffer element by element and must give the encoder's very bytes.
TEST(ByteaArrayWriter, WritesWhatTheEncoderWritesAndNoMore) {
    const std::vector<std::vector<std::string>> lists = {
        {}, {""}, {"ab", ""}, {std::string(70000, '\xfe'), "x"}};
    for (const auto& list : lists) {
        std::uint64_t bytes = 0;
        for (const auto& e : list) bytes += e.size();
        // The element count and the sum of their sizes are announced up front. Each add then hands
        // out the place for that many bytes, which the caller must fill before bytes() is read.
        ByteaArrayWriter w(list.size(), bytes);
        ASSERT_FALSE(w.failed());
        for (const auto& e : list) {
            char* at = w.add(e.size());
            ASSERT_NE(at, nullptr);
            std::copy(e.begin(), e.end(), at);
        }
        EXPECT_EQ(w.count(), list.size());
        EXPECT_EQ(w.bytes(), encode_bytea_array_binary(list)) << list.size();
        EXPECT_EQ(w.bytes().size(), ByteaArrayWriter::size_for(list.size(), bytes));
        // Nothing beyond what was announced.
        EXPECT_EQ(w.add(0), nullptr);
    }
    // Two elements of 3 bytes together are announced. After the first takes 2, another 2 do not
    // fit; the refusal uses up neither the slot nor the last byte, so an add of 1 still succeeds.
    ByteaArrayWriter tight(2, 3);
    EXPECT_NE(tight.add(2), nullptr);
    EXPECT_EQ(tight.add(2), nullptr);  // one byte more than announced
    EXPECT_NE(tight.add(1), nullptr);
}

}  // namespace
}  // namespace brimvale::pg

namespace brimvale::pg {
namespace {

using namespace std::string_literals;

// What the server writes in binary form reads back as what its text form says.
TEST(DecodeByteaArrayBinary, ReadsWhatTheServerWrites) {
    std::mt19937 rng(11);
    std::string big(300 * 1024, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    for (const Bytes& in : {Bytes{}, Bytes{""}, Bytes{"ab", ""}, Bytes{all_bytes(), big}}) {
        auto got = decode_bytea_array_binary(encode_bytea_array_binary(in));
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, in);
    }
    // A NULL element (length -1) reads as an empty string, as in text form; so does a lower
    // bound other than 1.
    auto with_null = decode_bytea_array_binary(
        "\0\0\0\x01\0\0\0\x01\0\0\0\x11\0\0\0\x02\0\0\0\x05\xff\xff\xff\xff\0\0\0\x01z"s);
    ASSERT_TRUE(with_null) << with_null.error().message();
    EXPECT_EQ(*with_null, (Bytes{"", "z"}));
}

TEST(DecodeByteaArrayBinary, RefusesWhatIsNotOneDimensionalBytea) {
    // This is 31 bytes long: a 20-byte header, 4 + 2 for "ab" and 4 + 1 for "c". A cut at 11 falls
    // in the 12 fixed bytes, and one at 18 in the lower bound.
    const std::string ok = encode_bytea_array_binary({"ab", "c"});
    const std::string cases[] = {
        "",
        ok.substr(0, 11),                                                // header cut short
        ok.substr(0, 18),                                                // dimension cut short
        ok.substr(0, ok.size() - 1),                                     // last element cut short
        ok + "x",                                                        // bytes after the last element
        "\0\0\0\0\0\0\0\0\0\0\0\x11z"s,                                  // bytes after an empty array
        "\0\0\0\x01\0\0\0\0\0\0\0\x19\0\0\0\x01\0\0\0\x01\0\0\0\x01z"s,  // text elements
        "\0\0\0\x02\0\0\0\0\0\0\0\x11\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\0\0\x01\0\0\0\0"s,  // two dimensions
        "\0\0\0\x01\0\0\0\0\0\0\0\x11\x7f\xff\xff\xff\0\0\0\x01"s,            // a count no body can hold
        "\0\0\0\x01\0\0\0\0\0\0\0\x11\0\0\0\x01\0\0\0\x01\xff\xff\xff\xfe"s,  // a negative length
    };
    for (const auto& c : cases) {
        auto got = decode_bytea_array_binary(c);
        ASSERT_FALSE(got) << testing::PrintToString(c);
        EXPECT_TRUE(got.error().message().starts_with("malformed binary bytea array: "))
            << got.error().message();
    }
}

TEST(BinaryValues, ReadAsTheTextTheServerWouldSend) {
    // Integers arrive in network order as two's complement, so ff ff ff fe is -2 and 00 00 01 00
    // is 256. The width must match the type, and a type that a function does not handle gives
    // nullopt, not a guess.
    constexpr unsigned kText = 25, kVarchar = 1043, kInt2 = 21, kInt4 = 23, kInt8 = 20, kUuid = 2950,
                       kFloat8 = 701;
    EXPECT_EQ(binary_text(kText, "a\0b"s), "a\0b"s);
    EXPECT_EQ(binary_text(kVarchar, ""), "");
    EXPECT_EQ(binary_text(kUuid, "\x12\x34\x56\x78\x9a\xbc\xde\xf0\x01\x23\x45\x67\x89\xab\xcd\xef"s),
              "12345678-9abc-def0-0123-456789abcdef");
    EXPECT_EQ(binary_text(kUuid, "short"), std::nullopt);
    EXPECT_EQ(binary_text(kInt4, "\xff\xff\xff\xfe"s), "-2");
    EXPECT_EQ(binary_text(kFloat8, "\0\0\0\0\0\0\0\0"s), std::nullopt);

    EXPECT_EQ(binary_integer(kInt2, "\x80\x00"s), -32768);
    EXPECT_EQ(binary_integer(kInt4, "\0\0\x01\0"s), 256);
    EXPECT_EQ(binary_integer(kInt8, "\x7f\xff\xff\xff\xff\xff\xff\xff"s), INT64_MAX);
    EXPECT_EQ(binary_integer(kInt4, "\0\0\x01"s), std::nullopt);  // wrong width
    EXPECT_EQ(binary_integer(kText, "1"), std::nullopt);
}

TEST(BinaryValues, TimestampsAreMicrosecondsSince2000InUtc) {
    constexpr unsigned kTimestamp = 1114, kTimestamptz = 1184, kDate = 1082;
    // Fills the string from its last byte backwards, so the most significant byte comes first. The
    // right shift keeps the sign, and -1 becomes eight ff bytes.
    auto be64 = [](std::int64_t v) {
        std::string out(8, '\0');
        for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
        return out;
    };
    struct Case {
        std::int64_t micros;
        std::string text;  // what the text form parses to
    };
    // A negative count borrows from the second before, so -1 is 23:59:59.999999 of the previous
    // day. The last two cases are 86,400,000,000 microseconds, one day, apart and step from year 1
    // straight to 1 BC, as there is no year 0.
    const Case cases[] = {
        {0, "2000-01-01 00:00:00"},
        {1'500'000, "2000-01-01 00:00:01.5"},
        {-1, "1999-12-31 23:59:59.999999"},
        {-946'684'800'000'000, "1970-01-01 00:00:00"},
        {-63'082'281'600'000'000, "0001-01-01 00:00:00"},
        {-63'082'368'000'000'000, "0001-12-31 00:00:00 BC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto want = util::parse_pg_timestamp(c.text);
        // Without this check, a text that failed to parse would compare equal to a binary value
        // that was refused.
        ASSERT_TRUE(want);
        for (unsigned type : {kTimestamp, kTimestamptz})
            EXPECT_EQ(binary_timestamp(type, be64(c.micros)), want);
    }
    EXPECT_EQ(binary_timestamp(kTimestamp, be64(INT64_MAX)), std::nullopt);  // infinity
    EXPECT_EQ(binary_timestamp(kTimestamp, be64(INT64_MIN)), std::nullopt);  // -infinity
    // The eight bytes would do for a timestamp; it is the type that is refused here, and the width
    // in the next check.
    EXPECT_EQ(binary_timestamp(kDate, be64(0)), std::nullopt);
    EXPECT_EQ(binary_timestamp(kTimestamp, "\0\0\0\0"s), std::nullopt);
}

}  // namespace
}  // namespace brimvale::pg
