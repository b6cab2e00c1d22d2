#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace json = brimvale::util::json;
using brimvale::util::Time;

namespace {

// escape_string appends the surrounding quotes too, so the expected texts contain them.
std::string escaped(std::string_view s) {
    std::string out;
    json::escape_string(out, s);
    return out;
}

// Meant for finite values: float32 returns false for the others, and the expectations inside would
// then fail.
std::string float_text(float v) {
    std::string out;
    json::Writer w(out);
    EXPECT_TRUE(w.float32(v));
    EXPECT_FALSE(w.failed());
    return out;
}

// ---- writer ---------------------------------------------------------------------------------

TEST(JsonWriter, EscapesStrings) {
    struct Case {
        std::string in;
        std::string want;
    };
    // A broken sequence is replaced byte by byte: \xe2\x82 lacks its third byte and gives two
    // replacements, and the x after it stays. \xed\xa0\x80 would be a UTF-16 surrogate and
    // \xf4\x90\x80\x80 lies beyond U+10FFFF, so their bytes are replaced as well. The input with
    // the NUL byte is given a length, because a plain literal would end at that byte.
    const Case cases[] = {
        {"plain text", R"("plain text")"},
        {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
        {"q\"b\\s/", R"("q\"b\\s/")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"del\x7f", "\"del\x7f\""},
        {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
        // Valid multi-byte text goes out as it is, U+FFFD itself included.
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd",
         "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\""},
        // Each byte that is not part of a valid sequence becomes one \ufffd.
        {"a\xff", R"("a\ufffd")"},
        {"a\xc3", R"("a\ufffd")"},
        {"\xe2\x82x", R"("\ufffd\ufffdx")"},
        {"\xc0\x80", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"\x80z", R"("\ufffdz")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped(c.in), c.want) << "input: " << c.in;
}

// Plain runs are checked many bytes at a time, their tails by checking the last bytes again: every
// special byte must still be caught wherever it falls in a run of any length (a first block, a
// later one, an overlapping tail), and the bytes around it must come out unchanged.
TEST(JsonWriter, EscapesASpecialByteAtEveryPositionOfRunsOfEveryLength) {
    const std::pair<std::string, std::string> specials[] = {
        {"\"", R"(\")"},
        {"\\", R"(\\)"},
        {"<", R"(\u003c)"},
        {">", R"(\u003e)"},
        {"&", R"(\u0026)"},
        {"\n", R"(\n)"},
        {std::string(1, '\0'), R"(\u0000)"},
        {"\x1f", R"(\u001f)"},
        {"\xff", R"(\ufffd)"},
        {"\xc3\xa9", "\xc3\xa9"},
        {"\xe2\x80\xa8", R"(\u2028)"},
    };
    // Neighbours of the special characters in code: bytes one above or below must stay plain.
    const std::string filler = "!#%'=?[]{}~ \x7f;:a0AZz";
    auto run = [&](std::size_t from, std::size_t count) {
        std::string out;
        for (std::size_t k = 0; k < count; ++k) out += filler[(from + k) % filler.size()];
        return out;
    };
    for (std::size_t len = 0; len <= 40; ++len) {
        EXPECT_EQ(escaped(run(3, len)), "\"" + run(3, len) + "\"") << "plain run of " << len;
        for (const auto& [special, escape] : specials) {
            for (std::size_t at = 0; at < len; ++at) {
                const std::string before = run(0, at), after = run(7, len - at - 1);
                EXPECT_EQ(escaped(before + special + after), "\"" + before + escape + after + "\"")
                    << "special " << escape << " at " << at << " of " << len;
            }
        }
    }
}

// None of the calls asks for a comma: the writer works out from what came before whether one is
// due. It must therefore count raw text and closed containers as values, and start afresh in each
// new container.
TEST(JsonWriter, PlacesCommasAndNestsContainers) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("a");
    w.int64(1);
    w.key("b");
    w.begin_array();
    w.boolean(true);
    w.boolean(false);
    w.null();
    w.string("x");
    w.end_array();
    w.key("c");
    w.begin_object();
    w.end_object();
    w.key("d");
    w.begin_array();
    w.end_array();
    w.key("e");
    w.begin_array();
    w.begin_object();
    w.key("f");
    // raw copies its text unchanged, so the caller must pass complete JSON.
    w.raw("[1,2]");
    w.end_object();
    w.begin_object();
    w.end_object();
    w.end_array();
    w.key("<k>");
    // The smallest int64 has no positive counterpart, so a writer that negates first and then
    // prints digits would overflow on it. The key before it shows that names get the same escapes
    // as strings.
    w.int64(std::numeric_limits<std::int64_t>::min());
    w.end_object();
    EXPECT_EQ(out, R"({"a":1,"b":[true,false,null,"x"],"c":{},"d":[],"e":[{"f":[1,2]},{}],)"
                   R"("\u003ck\u003e":-9223372036854775808})");
    EXPECT_FALSE(w.failed());
}

// The indented form (the configuration dump): a line per member and item, the indent once per
// level, empty containers on one line.
TEST(JsonWriter, IndentedPutsMembersAndItemsOnLinesOfTheirOwn) {
    std::string out;
    // The second argument selects the indented form and is the text repeated per level. This form
    // also puts a space after each colon, which the compact one does not.
    json::Writer w(out, "  ");
    w.begin_object();
    w.key("list");
    w.begin_array();
    w.int64(1);
    w.begin_object();
    w.key("k");
    w.string("v");
    w.end_object();
    w.begin_array();
    w.end_array();
    w.end_array();
    w.key("empty");
    w.begin_object();
    w.end_object();
    w.key("n");
    w.null();
    w.end_object();
    EXPECT_EQ(out,
              "{\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": \"v\"\n"
              "    },\n"
              "    []\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"n\": null\n"
              "}");
    EXPECT_FALSE(w.failed());
}

// The text is the shortest that reads back as the same float: 123456789.0f is held as 123456792,
// and 123456790 is enough to find it again. 16777217 has no float of its own and becomes 16777216.
// Plain digits are used from 1e-6 up to below 1e21 and an exponent outside that range, with a plus
// sign when it is positive. Negative zero keeps its sign.
TEST(JsonWriter, Float32ShortestText) {
    struct Case {
        float in;
        const char* want;
    };
    const Case cases[] = {
        {0.7f, "0.7"},
        {0.5f, "0.5"},
        {-0.2f, "-0.2"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {1.0f, "1"},
        {123456789.0f, "123456790"},
        {16777217.0f, "16777216"},
        {1e20f, "100000000000000000000"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {-1.5e-7f, "-1.5e-7"},
        {1e-10f, "1e-10"},
        {1e21f, "1e+21"},
        {3.4028235e38f, "3.4028235e+38"},
        {1e-45f, "1e-45"},
        {0.1f + 0.2f, "0.3"},
        {100.25f, "100.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.in), c.want) << "value " << c.in;
}

// JSON has no text for NaN or infinity. What was written before the failure stays in the output,
// here the opening bracket, so a caller must ask failed() before using the text.
TEST(JsonWriter, NonFiniteFloatFailsAndWritesNothing) {
    for (float v : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -std::numeric_limits<float>::infinity()}) {
        std::string out;
        json::Writer w(out);
        w.begin_array();
        EXPECT_FALSE(w.float32(v));
        EXPECT_TRUE(w.failed());
        EXPECT_EQ(out, "[");
    }
}

TEST(JsonWriter, TimeOutsideRfc3339YearsFails) {
    std::string out;
    json::Writer w(out);
    // The second field counts nanoseconds: 5000 of them are 0.000005 seconds, and the zeros at the
    // end of the fraction are dropped.
    EXPECT_TRUE(w.time(Time{0, 5000, 0}));
    EXPECT_EQ(out, R"("1970-01-01T00:00:00.000005Z")");
    EXPECT_FALSE(w.failed());

    std::string out2;
    json::Writer w2(out2);
    EXPECT_FALSE(w2.time(Time{-62167219200 - 1, 0, 0}));  // 0000-01-01 minus one second: year -1
    EXPECT_TRUE(w2.failed());
    EXPECT_EQ(out2, "");
}

TEST(JsonBase64, EncodesAndDecodes) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // One byte left over after the groups of three takes two padding signs, two bytes take one.
    // The last row reaches + and / in the alphabet and starts with a NUL byte, which must not end
    // the input.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
    };
    for (const auto& c : cases) {
        std::string out;
        json::append_base64(out, c.bytes);
        EXPECT_EQ(out, c.text);
        EXPECT_EQ(json::decode_base64(c.text), c.bytes) << c.text;
    }
    std::string written;
    json::Writer w(written);
    // Unlike append_base64, the writer's base64 adds the quotes of a JSON string.
    w.base64("ab");
    EXPECT_EQ(written, R"("YWI=")");
}

TEST(JsonBase64, LargeInputRoundTrips) {
    // 102401 bytes are 34133 groups of three with two bytes over, so the text has 34134 * 4 =
    // 136536 characters and ends in one padding sign.
    std::string bytes(100 * 1024 + 1, '\0');
    // i * 7 alone repeats every 256 bytes. Adding i >> 8 changes the pattern from one such stretch
    // to the next, so a stretch decoded to the wrong place is noticed.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + (i >> 8));
    std::string text;
    json::append_base64(text, bytes);
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(json::decode_base64(text), bytes);
}

// bad_at is the offset of the byte to blame, or the length when the text ends too early: YWI lacks
// a fourth character, so 3. In YQ=a the padding at 2 is blamed, not the letter after it. Once
// padding has closed the data, nothing but line breaks may follow, so YQ==YQ== fails at 4. Spaces
// are not skipped, and the URL variant's - and _ are refused.
TEST(JsonBase64, DecodeRules) {
    struct Case {
        std::string text;
        std::optional<std::string> want;
        std::size_t bad_at = 0;
    };
    const Case cases[] = {
        {"YW\r\nI=\n", "ab"},  // line breaks are skipped
        {"YQ==", "a"},
        {"YR==", "a"},  // unused low bits are not checked
        {"YWI", std::nullopt, 3},
        {"YQ=", std::nullopt, 3},
        {"Y===", std::nullopt, 1},
        {"YQ==YQ==", std::nullopt, 4},
        {"Y Q==", std::nullopt, 1},
        {"YQ-_", std::nullopt, 2},
        {"=QQ=", std::nullopt, 0},
        {"YQ=a", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        // No case expects 99, so a decoder that fails without setting the offset is caught.
        std::size_t bad = 99;
        EXPECT_EQ(json::decode_base64(c.text, &bad), c.want) << c.text;
        if (!c.want) {
            EXPECT_EQ(bad, c.bad_at) << c.text;
        }
    }
}

// ---- parser ---------------------------------------------------------------------------------

TEST(JsonParse, KeepsNumberTextAndStructure) {
    // Numbers stay as the text they were written in, so the last zero of -2.50 and 2^64, which is
    // too large for an int64, come through intact. Range and form are judged when a number is
    // mapped to a field.
    auto v = json::parse(R"( {"a":[1,-2.50,1e2,18446744073709551616,true,null],"b":"x\u00e9\n","c":{}} )");
    ASSERT_TRUE(v) << v.error().message();
    ASSERT_EQ(v->kind, json::Value::Kind::object);
    ASSERT_EQ(v->members.size(), 3u);
    const auto& a = v->members[0].second;
    ASSERT_EQ(a.items.size(), 6u);
    EXPECT_EQ(a.items[0].text, "1");
    EXPECT_EQ(a.items[1].text, "-2.50");
    EXPECT_EQ(a.items[2].text, "1e2");
    EXPECT_EQ(a.items[3].text, "18446744073709551616");
    EXPECT_EQ(a.items[4].kind, json::Value::Kind::boolean);
    EXPECT_TRUE(a.items[4].b);
    EXPECT_TRUE(a.items[5].is_null());
    EXPECT_EQ(v->members[1].second.text, "x\xc3\xa9\n");
    EXPECT_EQ(v->members[2].second.kind, json::Value::Kind::object);
}

// Text after the first complete value is not judged, however broken: in 123abc the number ends
// before the a. parse_exact is the strict counterpart.
TEST(JsonParse, ReadsOneValueAndIgnoresTheRest) {
    for (std::string_view body : {"{} garbage", "{}{\"x\":", "[1] ]", "null,", "123abc"}) {
        auto v = json::parse(body);
        EXPECT_TRUE(v) << body;
    }
}

TEST(JsonParse, Failures) {
    struct Case {
        std::string_view body;
        std::string_view message;  // empty: any message
    };
    // A body without any value gives "EOF", one that breaks off inside a value gives "unexpected
    // EOF", so an empty body can be told from a truncated one.
    const Case cases[] = {
        {"", "EOF"},
        {" \n\t ", "EOF"},
        {"{\"a\":", "unexpected EOF"},
        {"[1,2", "unexpected EOF"},
        {"{a:1}", ""},
        {"[1,]", ""},
        {"nul!", ""},
        {"{\"a\":01}", ""},
        {"// c\n{}", ""},
    };
    for (const auto& c : cases) {
        auto v = json::parse(c.body);
        ASSERT_FALSE(v) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(v.error().message(), c.message) << c.body;
        }
    }
}

TEST(JsonParse, ExactParseRefusesTrailingBytes) {
    struct Case {
        std::string_view text;
        bool ok;
        std::string_view message;  // for failures; empty: any message
    };
    // Here empty and truncated texts share one message, unlike in parse. White space around the
    // value is fine, and the offset names the first byte after it that is something else: in "{}
    // x" that is 3, counted from 0.
    const Case cases[] = {
        {R"({"a":"b"})", true, ""},
        {" {} \n\t", true, ""},
        {"null", true, ""},
        {"{} x", false, "json: invalid character after the value at offset 3"},
        {"{}{}", false, "json: invalid character after the value at offset 2"},
        {"123abc", false, ""},
        {"", false, "unexpected end of JSON input"},
        {"  ", false, "unexpected end of JSON input"},
        {R"({"a":)", false, "unexpected end of JSON input"},
        {"{x}", false, ""},
    };
    for (const auto& c : cases) {
        auto v = json::parse_exact(c.text);
        EXPECT_EQ(v.has_value(), c.ok) << c.text;
        if (!v && !c.message.empty()) {
            EXPECT_EQ(v.error().message(), c.message) << c.text;
        }
    }
}

// 64 open containers are accepted and 65 are not. Both strings close all their brackets, so depth
// alone makes the difference.
TEST(JsonParse, NestingLimit) {
    std::string ok(64, '[');
    ok += std::string(64, ']');
    EXPECT_TRUE(json::parse(ok));
    std::string deep(65, '[');
    deep += std::string(65, ']');
    EXPECT_FALSE(json::parse(deep));
    // A hostile body far deeper than the limit fails without exhausting the stack.
    EXPECT_FALSE(json::parse(std::string(1'000'000, '[')));
}

// \xc3 opens a two-byte sequence, but "(" cannot continue it, so \xc3 alone is replaced and the
// parenthesis kept. Keys are repaired like values, so a damaged key is stored under its repaired
// spelling.
TEST(JsonParse, InvalidUtf8InStringsBecomesReplacementCharacter) {
    auto v = json::parse("{\"k\xff\":\"a\xc3(b\"}");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->members[0].first, "k\xef\xbf\xbd");
    EXPECT_EQ(v->members[0].second.text, "a\xef\xbf\xbd(b");
}

// ---- member tables --------------------------------------------------------------------------

struct Inner {
    std::string Name;
    // Optional, so that a time that is absent or null differs from one that was given.
    std::optional<Time> When;
};

std::unique_ptr<json::Target> target_for(Inner& out, const json::FieldRef& f);

constexpr json::Member<Inner> kInner[] = {
    {"name", json::member<&Inner::Name>},
    {"when", json::member<&Inner::When>},
};

// Supplies the decoding of one Inner inside a list such as Rec::Items. "Inner" is the type name
// shown when an item is of the wrong kind, and handing on f ties the item to the field around it,
// which gives paths like items.name in errors.
std::unique_ptr<json::Target> target_for(Inner& out, const json::FieldRef& f) {
    return json::record_target(out, kInner, "Inner", &f);
}

struct Rec {
    std::string Text;
    std::int64_t Count = 0;
    float Ratio = 0;
    Time At;
    std::string Bytes;
    std::vector<std::string> List;
    // Optional, so that a missing list differs from an empty one: "items":[] gives a present list
    // without items.
    std::optional<std::vector<Inner>> Items;
};

// Bytes has the same C++ type as Text, so the type cannot tell them apart: base64_member is what
// makes "YWI=" arrive as "ab". The names here are also the spelling used in error messages,
// however the document wrote the key.
constexpr json::Member<Rec> kRec[] = {
    {"text", json::member<&Rec::Text>},          {"count", json::member<&Rec::Count>},
    {"ratio", json::member<&Rec::Ratio>},        {"at", json::member<&Rec::At>},
    {"bytes", json::base64_member<&Rec::Bytes>}, {"list", json::member<&Rec::List>},
    {"items", json::member<&Rec::Items>},
};

// Decodes on top of `start`, so members the body does not mention keep the values they had there.
// When decoding fails, only the error is returned and the partly filled record is dropped.
brimvale::util::Result<Rec> decode(std::string_view body, Rec start = {}) {
    if (auto st = json::decode(body, start, kRec, "Rec"); !st) return std::unexpected(st.error());
    return start;
}

// Members are applied in document order, so the second count, 2, overwrites the first although the
// keys differ in case. The unknown object is passed over with all it contains.
TEST(JsonReadObject, KeysFoldCaseUnknownIgnoredLastDuplicateWins) {
    auto r = decode(R"({"TEXT":"a","Count":1,"unknown":{"deep":[1,2]},"text":"b","cOuNt":2,"te xt":"no"})");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text, "b");
    EXPECT_EQ(r->Count, 2);
    // The long s and the Kelvin sign fold onto s and k like their ASCII letters.
    auto folded = decode(
        "{\"li\xc5\xbf"
        "t\":[\"long s\"]}");
    ASSERT_TRUE(folded);
    EXPECT_EQ(folded->List, std::vector<std::string>{"long s"});
    EXPECT_TRUE(
        json::key_matches("\xe2\x84\xaa"
                          "ey",
                          "key"));
    // The whole key has to agree: one letter more, one letter less or a foreign character in
    // between is another name.
    EXPECT_FALSE(json::key_matches("texts", "text"));
    EXPECT_FALSE(json::key_matches("tex", "text"));
    EXPECT_FALSE(json::key_matches("te\xc3\xa9t", "text"));
}

TEST(JsonReadObject, NullLeavesScalarsAndResetsOptionals) {
    Rec start;
    start.Text = "keep";
    start.Count = 7;
    start.List = {"x"};
    start.Items = std::vector<Inner>{};
    auto r = decode(
        R"({"text":null,"count":null,"ratio":null,"at":null,"bytes":null,"list":null,"items":null})", start);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Text, "keep");
    EXPECT_EQ(r->Count, 7);
    // null empties the list, while the text and the count above keep their values. A list field
    // therefore cannot show whether null or [] was sent; the optional one can.
    EXPECT_TRUE(r->List.empty());
    EXPECT_FALSE(r->Items.has_value());

    // null in place of the whole document touches no member at all: Items stays the present, empty
    // list from `start`, where "items":null above removed it.
    auto whole = decode("null", start);
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->Text, "keep");
    EXPECT_TRUE(whole->Items.has_value());
}

// These are valid JSON, so the failure is one of kind. No field is involved yet, and the message
// names the record type given to json::decode.
TEST(JsonReadObject, NonObjectDocumentFails) {
    for (std::string_view body : {"[]", "\"x\"", "1", "true"}) {
        auto r = decode(body);
        ASSERT_FALSE(r) << body;
        EXPECT_NE(r.error().message().find("into value of type Rec"), std::string::npos)
            << r.error().message();
    }
}

// The written form decides, not the value: 1.0 and 1e2 are whole numbers but carry a fraction or
// an exponent, so they are refused. Both ends of int64 are read exactly, and one step beyond
// either end is an error instead of a wrapped number.
TEST(JsonReadObject, IntegerBounds) {
    struct Case {
        std::string_view number;
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"-0", 0},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e2", std::nullopt},
        {"1E2", std::nullopt},
        {"0.5", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode(std::string(R"({"count":)") + std::string(c.number) + "}");
        if (c.want) {
            ASSERT_TRUE(r) << c.number << ": " << r.error().message();
            EXPECT_EQ(r->Count, *c.want);
        } else {
            ASSERT_FALSE(r) << c.number;
            EXPECT_EQ(r.error().message(), std::string("json: cannot decode number ") +
                                               std::string(c.number) + " into field \"count\" of type int64");
        }
    }
}

// Too large is an error, too small is not: 3.5e38 exceeds the largest float, about 3.4028235e38,
// while 1e-50 simply becomes 0. Exponents are fine here, unlike for integers.
TEST(JsonReadObject, Float32FromDecimalText) {
    struct Case {
        std::string_view number;
        std::optional<float> want;
    };
    const Case cases[] = {
        {"0.7", 0.7f},
        {"7e-1", 0.7f},
        {"1", 1.0f},
        {"-0.2", -0.2f},
        // Rounded once, from the decimal text: just above the midpoint between 1 and the next
        // float. Going through a double first lands exactly on the midpoint and gives 1.
        {"1.000000059604644775390625000000001", 1.00000012f},
        {"1.00000005960464477539062499", 1.0f},
        {"3.4028235e38", 3.4028235e38f},
        {"1e-50", 0.0f},
        {"3.5e38", std::nullopt},
        {"-1e39", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode(std::string(R"({"ratio":)") + std::string(c.number) + "}");
        if (c.want) {
            ASSERT_TRUE(r) << c.number << ": " << r.error().message();
            EXPECT_EQ(r->Ratio, *c.want) << c.number;
        } else {
            ASSERT_FALSE(r) << c.number;
            EXPECT_NE(r.error().message().find("of type float32"), std::string::npos);
        }
    }
}

// Kinds are not converted into one another: "5" is no number and 5 is no string. A wrong item
// inside a list is reported under the list's name but with the item's type, so "list":[1] speaks
// of string and "list":"a" of array. For numbers the message quotes the text, for other kinds it
// gives just the kind.
TEST(JsonReadObject, StrictTypes) {
    struct Case {
        std::string_view body;
        std::string_view message;
    };
    const Case cases[] = {
        {R"({"text":5})", R"(json: cannot decode number 5 into field "text" of type string)"},
        {R"({"text":true})", R"(json: cannot decode bool into field "text" of type string)"},
        {R"({"count":"5"})", R"(json: cannot decode string into field "count" of type int64)"},
        {R"({"ratio":"0.5"})", R"(json: cannot decode string into field "ratio" of type float32)"},
        {R"({"list":"a"})", R"(json: cannot decode string into field "list" of type array)"},
        {R"({"list":[1]})", R"(json: cannot decode number 1 into field "list" of type string)"},
        {R"({"at":1})", R"(json: cannot decode number 1 into field "at" of type time)"},
        {R"({"at":"2024-13-01T00:00:00Z"})",
         R"(json: field "at": cannot parse "2024-13-01T00:00:00Z" as an RFC 3339 time)"},
        {R"({"bytes":"YQ="})", R"(json: field "bytes": illegal base64 data at input byte 3)"},
        {R"({"bytes":[1]})", R"(json: cannot decode array into field "bytes" of type []byte)"},
        {R"({"items":[{"name":1}]})",
         R"(json: cannot decode number 1 into field "items.name" of type string)"},
        {R"({"items":[3]})", R"(json: cannot decode number 3 into field "items" of type Inner)"},
        {R"({"items":[{"when":"yesterday"}]})",
         R"(json: field "items.when": cannot parse "yesterday" as an RFC 3339 time)"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.body);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(JsonReadObject, TimesBytesListsAndNestedRecords) {
    auto r = decode(R"({"at":"2024-05-01T10:00:00.5+02:00","bytes":"YWI=","list":["x","y"],)"
                    R"("items":[{"name":"n","when":"2024-05-01T08:00:00Z"},null,{}]})");
    ASSERT_TRUE(r) << r.error().message();
    // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC: the seconds hold the instant in UTC, the half
    // second goes to nanos, and the offset of 7200 seconds is kept beside them.
    EXPECT_EQ(r->At.unix_sec, 1714550400);
    EXPECT_EQ(r->At.nanos, 500000000);
    EXPECT_EQ(r->At.offset_sec, 7200);
    EXPECT_EQ(r->Bytes, "ab");
    EXPECT_EQ(r->List, (std::vector<std::string>{"x", "y"}));
    ASSERT_TRUE(r->Items);
    ASSERT_EQ(r->Items->size(), 3u);
    EXPECT_EQ((*r->Items)[0].Name, "n");
    ASSERT_TRUE((*r->Items)[0].When);
    EXPECT_EQ((*r->Items)[0].When->unix_sec, 1714550400);
    // A null item still takes its place as a default Inner, so positions in the list match those
    // in the document.
    EXPECT_EQ((*r->Items)[1].Name, "");
    EXPECT_FALSE((*r->Items)[2].When);

    // An empty array is present, not absent.
    auto empty = decode(R"({"items":[]})");
    ASSERT_TRUE(empty);
    ASSERT_TRUE(empty->Items);
    EXPECT_TRUE(empty->Items->empty());
}

// The document is mapped while it is parsed, with no document built first; the outcome is the one
// of parsing first and mapping after: a syntax error anywhere is reported in the parser's words,
// even after a member of the wrong type, and the first wrong member in document order wins.
TEST(JsonDecode, SyntaxErrorsWinAndReadAsTheParsers) {
    // Held here: a temporary string in the list below would be gone before the loop reads it.
    const std::string deep = "[" + std::string(70, '[') + "]";
    // `deep` opens 71 arrays, more than the 64 allowed, so the nesting limit takes part in the
    // comparison as well.
    const std::string_view bodies[] = {
        R"({"count":"5","text":)",
        R"({"count":"5","text":1,"x":[1,]})",
        R"({"items":[{"name":1}],"items":[]} trailing)",
        R"({"text":1,"count":"x"})",
        "{a:1}",
        "trux",
        "nAlr",
        "[\"a\",front]",
        "1.",
        "\"\\u12",
        "{\"a\":01}",
        "// c\n{}",
        "[1 2]",
        " \n\t ",
        "",
        deep,
    };
    for (std::string_view body : bodies) {
        Rec rec;
        auto got = json::decode(body, rec, kRec, "Rec");
        auto doc = json::parse(body);
        ASSERT_FALSE(got) << body;
        // json::parse is the yardstick: where it refuses a body, the decoder must give the same
        // words. Where it accepts one, as with the body that ends in "trailing", the failure must
        // be about mapping a value.
        if (!doc)
            EXPECT_EQ(got.error().message(), doc.error().message()) << body;
        else
            EXPECT_EQ(got.error().message().find("json: cannot decode "), 0u) << got.error().message();
    }
    auto first = decode(R"({"text":1,"count":"x"})");
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message(), R"(json: cannot decode number 1 into field "text" of type string)");
}

// Feeds `body` to a decoder of `rec` in pieces of `size` bytes, as a socket might hand it over.
brimvale::util::Status decode_in_pieces(std::string_view body, std::size_t size, Rec& rec) {
    // finish has to follow the last piece, because only then is it known that a token or container
    // still open will not be completed. An empty body feeds nothing and goes straight to finish.
    // The decoder writes into rec while pieces arrive, so rec must outlive it.
    json::Decoder d(json::record_target(rec, kRec, "Rec"));
    for (std::size_t at = 0; at < body.size(); at += size) d.feed(body.substr(at, size));
    return d.finish();
}

// A body fed in pieces, as it comes off the socket, gives what the whole body gives: the same
// record or the same error, offsets included, wherever the pieces end.
TEST(JsonDecode, PiecesOfAnySizeGiveWhatTheWholeBodyGives) {
    const std::string bodies[] = {
        R"({"text":"a\u00e9\"b","count":-12,"ratio":0.7,"at":"2024-05-01T10:00:00.5+02:00",)"
        R"("bytes":"YWI=","list":["x","y"],"items":[{"name":"n","when":null}],"unknown":{"k":[1,2.5e3,true]}})",
        R"(  {"TEXT":"last","text":"wins"} trailing garbage)",
        "null",
        "12",
        R"({"count":123456789012345678901})",
        R"({"count":"5","text":)",
        R"({"count":"5","text":1,"x":[1,]})",
        R"({"text":1,"count":"x"})",
        "trux",
        "\"\\u12",
        "{\"a\":01}",
        "[1 2]",
        " \n\t ",
        "",
        "{\"text\":\"\xff\xfe ok\"}",
        // Literals, right and wrong, wherever the pieces cut them.
        R"(["a",front])",
        "nAlr",
        R"([true,false,null,fals])",
        R"({"text":"trifle fun","count":truex})",
        R"({"a":nul)",
        "[t,t,t,t,t,t,t,t,t,t,t,t,t,t,t]",
    };
    for (const std::string& body : bodies) {
        Rec whole_rec;
        const auto whole = json::decode(body, whole_rec, kRec, "Rec");
        // Sizes from 1 up to the whole body put a cut at each position, inside escapes, literals
        // and multi-byte characters too. The upper bound is at least 1 so that the empty body gets
        // its turn as well.
        for (std::size_t size = 1; size <= std::max<std::size_t>(body.size(), 1); ++size) {
            SCOPED_TRACE(body + " in pieces of " + std::to_string(size));
            Rec rec;
            const auto got = decode_in_pieces(body, size, rec);
            ASSERT_EQ(got.has_value(), whole.has_value());
            if (!got) {
                EXPECT_EQ(got.error().message(), whole.error().message());
                // After a failure just the message is compared, not what the two records had taken
                // in before it.
                continue;
            }
            EXPECT_EQ(rec.Text, whole_rec.Text);
            EXPECT_EQ(rec.Count, whole_rec.Count);
            EXPECT_EQ(rec.Ratio, whole_rec.Ratio);
            EXPECT_EQ(rec.At, whole_rec.At);
            EXPECT_EQ(rec.Bytes, whole_rec.Bytes);
            EXPECT_EQ(rec.List, whole_rec.List);
            ASSERT_EQ(rec.Items.has_value(), whole_rec.Items.has_value());
            if (rec.Items) {
                ASSERT_EQ(rec.Items->size(), whole_rec.Items->size());
                for (std::size_t i = 0; i < rec.Items->size(); ++i)
                    EXPECT_EQ((*rec.Items)[i].Name, (*whole_rec.Items)[i].Name);
            }
        }
    }
}

// Bodies beyond one parsing block (64 KiB) with a mistake in a token that a block boundary cuts:
// the error is the same however the body arrives (the parser reports such a mistake at a
// different offset when it sees the token whole than when it sees it in parts).
TEST(JsonDecode, LargeBodiesGiveTheSameOutcomeHoweverTheyArrive) {
    // Has to follow the block size of the parser: with another value here, the tokens below would
    // not be cut at the boundary.
    constexpr std::size_t kBlock = 64 * 1024;
    auto padded = [&](std::string_view tail, std::size_t cut_at) {
        // {"list":["xxx…", then `tail` so that it begins `cut_at` bytes before a block boundary.
        std::string body = R"({"list":[")";
        // The 2 makes room for the quote and comma added next. With cut_at 3 the opening takes 10
        // bytes and 65521 x's follow, so the tail starts at offset 65533, three bytes before the
        // boundary at 65536.
        body.append(kBlock - cut_at - body.size() - 2, 'x');
        body += R"(",)";
        body += tail;
        return body;
    };
    std::vector<std::string> bodies;
    // For the escape these cuts fall after the quote, the backslash, the u and the two good
    // digits. trux is split inside by 1, 2 and 3, while 5 leaves the whole word before the
    // boundary.
    for (std::size_t cut : {1, 2, 3, 5}) {
        bodies.push_back(padded(R"("\u12x4"]})", cut));
        bodies.push_back(padded(R"(trux]})", cut));
        bodies.push_back(padded(R"(fals,"ok"]})", cut));
        // This tail is valid JSON. It fails in the mapping, since true cannot be an item of a list
        // of strings, so errors of that sort are compared across the boundary too.
        bodies.push_back(padded(R"("fine",true]})", cut));
    }
    for (const std::string& body : bodies) {
        Rec whole_rec;
        const auto whole = json::decode(body, whole_rec, kRec, "Rec");
        // 4096 divides the block size, so one piece ends exactly on the boundary; 1000 does not.
        // The sizes around kBlock end a piece just before, on and just after it, and 100000 is
        // longer than any of these bodies and delivers it whole.
        for (std::size_t size : {std::size_t{1}, std::size_t{1000}, std::size_t{4096}, kBlock - 1, kBlock,
                                 kBlock + 1, std::size_t{100000}}) {
            // Shows just the 32 bytes around the boundary, as nearly all the rest is filler.
            SCOPED_TRACE(body.substr(kBlock - 16, 32) + " in pieces of " + std::to_string(size));
            Rec rec;
            const auto got = decode_in_pieces(body, size, rec);
            ASSERT_EQ(got.has_value(), whole.has_value());
            if (got) {
                EXPECT_EQ(rec.List, whole_rec.List);
            } else {
                EXPECT_EQ(got.error().message(), whole.error().message());
            }
        }
    }
}

// Bodies no request of ours comes near are refused as the bound is met, long before the body
// ends; what is refused costs the part read so far.
TEST(JsonDecode, Bounds) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    // n must be at least 1: n - 1 is unsigned and would wrap to a huge count for 0. With n = 3 the
    // result is [0,0,0].
    auto array = [&](std::size_t n) { return "[" + repeat("0,", n - 1) + "0]"; };
    // The number in each key keeps the names distinct, so the bound is met by different members
    // and not by repeats: n = 2 gives {"k0":0,"k1":0}.
    auto object = [&](std::size_t n) {
        std::string out = "{";
        for (std::size_t i = 0; i < n; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
        return out + "}";
    };
    struct Case {
        std::string body;
        std::string error;  // empty: accepted
    };
    // The limits apply to unknown members as well, although their values are thrown away. In the
    // row with two lists each holds half of kMaxListValues plus one, so neither exceeds the bound
    // alone but their sum does. The last row spells out 10000 and must be changed along with
    // kMaxItems.
    const Case cases[] = {
        {R"({"unknown":)" + array(json::kMaxItems) + "}", ""},
        {R"({"unknown":)" + array(json::kMaxItems + 1) + "}",
         "json: an array of more than " + std::to_string(json::kMaxItems) + " items"},
        {R"({"unknown":)" + object(json::kMaxMembers) + "}", ""},
        {R"({"unknown":)" + object(json::kMaxMembers + 1) + "}",
         "json: an object of more than " + std::to_string(json::kMaxMembers) + " members"},
        {object(json::kMaxMembers + 1),
         "json: an object of more than " + std::to_string(json::kMaxMembers) + " members"},
        // Values taken into the record's lists count over all lists together.
        {R"({"list":[)" + repeat("\"\",", json::kMaxListValues - 1) + R"(""]})", ""},
        {R"({"list":[)" + repeat("\"\",", json::kMaxListValues / 2) + R"(""],"items":[)" +
             repeat("{},", json::kMaxListValues / 2) + "{}]}",
         "json: more than " + std::to_string(json::kMaxListValues) + " values in the lists of one record"},
        // The bound stops the parse where it is met: a syntax error later never shows.
        {R"({"unknown":)" + array(json::kMaxItems + 1) + ",}", "json: an array of more than 10000 items"},
    };
    for (const auto& c : cases) {
        auto r = decode(c.body);
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.body.substr(0, 40) << ": " << r.error().message();
        } else {
            ASSERT_FALSE(r) << c.body.substr(0, 40);
            EXPECT_EQ(r.error().message(), c.error);
        }
    }
    // Keys too long to name any member are not gathered, and match nothing.
    auto longKey = decode("{\"" + std::string(1 << 20, 't') + "\":5,\"text\":\"x\"}");
    ASSERT_TRUE(longKey) << longKey.error().message();
    EXPECT_EQ(longKey->Text, "x");
}

}  // namespace
