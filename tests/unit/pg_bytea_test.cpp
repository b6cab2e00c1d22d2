#include <gtest/gtest.h>

#include <random>

#include "pg/pg.hpp"

namespace brimvale::pg {
namespace {

using Bytes = std::vector<std::string>;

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
    std::mt19937 rng(7);
    std::string big(300 * 1024, '\0');
    for (auto& ch : big) ch = static_cast<char>(rng());
    const Bytes in = {all_bytes(), "", big, std::string(1, '"'), std::string(1, '\\')};

    auto decoded = decode_bytea_array(encode_bytea_array(in));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, in);

    std::string hex = "\\x";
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
              "\0\0\0\x01\0\0\0\0\0\0\0\x11\0\0\0\x02\0\0\0\x01\0\0\0\x02" "ab\0\0\0\0"s);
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
    ByteaArrayWriter tight(2, 3);
    EXPECT_NE(tight.add(2), nullptr);
    EXPECT_EQ(tight.add(2), nullptr);  // one byte more than announced
    EXPECT_NE(tight.add(1), nullptr);
}

}  // namespace
}  // namespace brimvale::pg
