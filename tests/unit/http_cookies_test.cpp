// Cookies, query components, url-encoded forms and the small url helpers.
#include <gtest/gtest.h>

#include "http/cookies.hpp"
#include "http/form.hpp"
#include "http/url.hpp"

namespace brimvale::http {
namespace {

// The search runs through the Cookie headers in order and through the pairs inside each. A
// malformed value is passed over instead of ending the search, so a good cookie later in the same
// header or in the next one is still found.
TEST(Cookies, FirstWellFormedCookieOfTheNameWins) {
    struct Case {
        std::vector<std::string> headers;  // Cookie header values, in order
        std::optional<std::string> expected;
    };
    // nullopt means no usable cookie, while "" is a cookie that is present without a value.
    // Callers can tell the two apart, so the table keeps them separate.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{"PHPSESSID=abc"}, "abc"},
        {{"a=1; PHPSESSID=abc; b=2"}, "abc"},
        {{"PHPSESSID=first; PHPSESSID=second"}, "first"},
        {{"other=1", "PHPSESSID=from-second-header"}, "from-second-header"},
        {{"  PHPSESSID  =  abc  ;"}, "abc"},
        {{"PHPSESSID=\"quoted\""}, "quoted"},
        {{"PHPSESSID=\"\""}, ""},
        {{"PHPSESSID="}, ""},
        {{"PHPSESSID"}, ""},  // bare name: present, empty
        {{"x=1; PHPSESSID; y=2"}, ""},
        {{"PHPSESSID=a b"}, "a b"},          // inner blank is allowed
        {{"PHPSESSID=a%2Bb+c"}, "a%2Bb+c"},  // no decoding here
        // malformed values count as absent and the search goes on
        {{"PHPSESSID=a\"b; PHPSESSID=good"}, "good"},
        {{"PHPSESSID=a\\b"}, std::nullopt},
        {{"PHPSESSID=\"unterminated"}, std::nullopt},
        {{"PHPSESSID=\""}, std::nullopt},
        {{"PHPSESSID=caf\xc3\xa9", "PHPSESSID=ascii"}, "ascii"},
        {{"PHPSESSID=tab\there"}, std::nullopt},
        // names are exact and must be tokens
        {{"phpsessid=abc"}, std::nullopt},
        {{"PHPSESSID2=abc"}, std::nullopt},
        {{"XPHPSESSID=abc"}, std::nullopt},
        {{"=abc; PHPSESSID=ok"}, "ok"},
        {{"PHP SESSID=abc"}, std::nullopt},
        {{";;; ; PHPSESSID=after-empties"}, "after-empties"},
        {{"PHPSESSID=a=b"}, "a=b"},
    };
    for (const auto& c : cases) {
        bhttp::fields headers;
        // insert() keeps repeated Cookie headers as separate fields in order. With set() the last
        // one alone would remain, and the cases with two headers would test nothing.
        for (const auto& h : c.headers) headers.insert(bhttp::field::cookie, h);
        std::string shown;
        // Brackets around each header make blanks at the edges and the borders between headers
        // visible in a failure message.
        for (const auto& h : c.headers) shown += "[" + h + "]";
        EXPECT_EQ(find_cookie(headers, "PHPSESSID"), c.expected) << shown;
    }
}

// The header name has to be Cookie exactly; names that merely contain it are not searched.
TEST(Cookies, OtherHeadersAreNotCookies) {
    bhttp::fields headers;
    headers.insert("Set-Cookie", "PHPSESSID=abc");
    headers.insert("Cookie2", "PHPSESSID=abc");
    EXPECT_EQ(find_cookie(headers, "PHPSESSID"), std::nullopt);
}

// The result is a plain string, so a bad escape cannot be told from an empty input. The whole
// component is given up, not just the bad part: "ok+%G1" gives "" and not "ok ".
TEST(QueryComponent, DecodesPlusAndEscapesAndEmptiesOnABadEscape) {
    // The case with a zero byte builds its string with an explicit length of 2, since a plain C
    // string would end at the zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc", "abc"},
        {"a+b", "a b"},
        {"a%2Bb", "a+b"},
        {"%41%62%7e", "Ab~"},
        {"%e2%82%ac", "\xe2\x82\xac"},
        {"%00x", std::string("\0x", 2)},
        {"", ""},
        {"%", ""},
        {"abc%", ""},
        {"abc%4", ""},
        {"%zz", ""},
        {"ok+%G1", ""},
        {"100%", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(decode_query_component(in), out) << in;
}

// The second argument says whether a plus stands for a blank. Unlike decode_query_component, a bad
// escape gives nullopt here, so the caller can refuse the path.
TEST(PercentDecode, PathsKeepThePlusAndFailOnBadEscapes) {
    EXPECT_EQ(percent_decode("/a+b/%20c", false), "/a+b/ c");
    // An escaped slash becomes a real one, so code that must tell it from a separator has to split
    // the path before decoding.
    EXPECT_EQ(percent_decode("/a%2Fb", false), "/a/b");
    EXPECT_EQ(percent_decode("/a%2", false), std::nullopt);
    EXPECT_EQ(percent_decode("/a%%", false), std::nullopt);
    // Text with nothing to decode comes back as it is; a plus alone is decoded only in form text.
    EXPECT_EQ(percent_decode("/api/watchlist/x", false), "/api/watchlist/x");
    EXPECT_EQ(percent_decode("a+b", false), "a+b");
    EXPECT_EQ(percent_decode("a+b", true), "a b");
}

// Works byte by byte and writes upper-case hex. The slash stays, as it separates the segments.
TEST(EncodePath, EscapesWhatCannotStandInALocation) {
    EXPECT_EQ(encode_path("/api/x-y_z.~"), "/api/x-y_z.~");
    // CR and LF must be escaped, because left raw in a Location header they would end the line.
    EXPECT_EQ(encode_path("/a b/\r\n"), "/a%20b/%0D%0A");
    EXPECT_EQ(encode_path("/%?#\"<>"), "/%25%3F%23%22%3C%3E");
    // The accented letter is two bytes in UTF-8, and each becomes an escape of its own.
    EXPECT_EQ(encode_path("/caf\xc3\xa9"), "/caf%C3%A9");
}

// The cut is at the first question mark, and later ones belong to the query: "/a?b?c" gives "b?c".
// The query stays undecoded, so escaped ampersands can still be told from separators.
TEST(SplitTarget, SeparatesPathAndRawQuery) {
    struct Case {
        std::string target, path, query;
        bool has_query;
    };
    // has_query keeps "/a?" apart from "/a", whose query strings are both empty. An absolute
    // target loses its scheme and host, with the scheme matched in either case, and gets "/" when
    // no path follows. "*" passes through.
    const std::vector<Case> cases = {
        {"/a/b", "/a/b", "", false},
        {"/a/b?x=1&y=%20", "/a/b", "x=1&y=%20", true},
        {"/a?", "/a", "", true},
        {"/a?b?c", "/a", "b?c", true},
        {"http://host:80/a/b?x", "/a/b", "x", true},
        {"HTTP://host", "/", "", false},
        {"*", "*", "", false},
    };
    for (const auto& c : cases) {
        auto t = split_target(c.target);
        EXPECT_EQ(t.path, c.path) << c.target;
        EXPECT_EQ(t.query, c.query) << c.target;
        EXPECT_EQ(t.has_query, c.has_query) << c.target;
    }
}

// The empty piece between the two ampersands is skipped without being counted, while "bad=%zz" is
// dropped and raises malformed to 1. A name without an equals sign is kept with an empty value.
TEST(UrlEncodedForm, ParsesPairsInOrderAndDropsMalformedOnes) {
    auto form =
        parse_urlencoded("description=a+b%21&expire_date=123&&delete_images=0%2C2&flag&bad=%zz&x=1&x=2");
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"description", "a b!"},
        {"expire_date", "123"},
        {"delete_images", "0,2"},
        {"flag", ""},
        {"x", "1"},
        {"x", "2"},
    };
    // Comparing the whole list also fixes the order and shows that both values of x are kept;
    // value() then picks the first.
    EXPECT_EQ(form.fields, expected);
    EXPECT_EQ(form.malformed, 1u);
    EXPECT_EQ(form.value("x"), "1");
    EXPECT_EQ(form.value("flag"), "");
    EXPECT_EQ(form.value("bad"), std::nullopt);
    EXPECT_EQ(form.value("missing"), std::nullopt);

    auto empty = parse_urlencoded("");
    EXPECT_TRUE(empty.fields.empty());
    EXPECT_EQ(empty.malformed, 0u);
    // A bad escape in the name spoils the pair just as one in the value does.
    EXPECT_EQ(parse_urlencoded("%zz=1").malformed, 1u);
}

// Follows the same rules as the full parse: names are decoded before they are compared, so
// "check%69d" matches "checkid", and a pair with a bad escape is passed over in favour of a later
// good one.
TEST(UrlEncodedForm, FindsTheFirstValueWithoutBuildingTheForm) {
    struct Case {
        std::string text, name;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"checkid=abc", "checkid", "abc"},
        {"a=1&checkid=x+y&checkid=z", "checkid", "x y"},
        {"check%69d=encoded-name", "checkid", "encoded-name"},
        {"checkid=%zz&checkid=second", "checkid", "second"},
        {"checkid", "checkid", ""},
        {"checkid=", "checkid", ""},
        {"checkidx=1&xcheckid=2", "checkid", std::nullopt},
        {"", "checkid", std::nullopt},
        {"checkid=%", "checkid", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_urlencoded(c.text, c.name), c.expected) << c.text;
}

// What counts is the text before the semicolon, with blanks trimmed and case ignored. It has to
// match in full, so one extra letter at the end is refused.
TEST(UrlEncodedForm, RecognisesTheMediaTypeOnly) {
    EXPECT_TRUE(is_urlencoded_form("application/x-www-form-urlencoded"));
    EXPECT_TRUE(is_urlencoded_form("Application/X-WWW-Form-Urlencoded; charset=utf-8"));
    EXPECT_TRUE(is_urlencoded_form(" application/x-www-form-urlencoded ;"));
    EXPECT_FALSE(is_urlencoded_form("multipart/form-data; boundary=x"));
    EXPECT_FALSE(is_urlencoded_form("application/x-www-form-urlencodedx"));
    EXPECT_FALSE(is_urlencoded_form(""));
}

}  // namespace
}  // namespace brimvale::http
