/*
 * Checks the text written for each request and for an internal fault, down to the byte. The access
 * line is built from an AccessRecord, and the helpers for its elapsed time, quoted path and client
 * address are also tested alone, with the edge cases the full line does not reach. Times are
 * passed in as a fixed std::tm, which is what allows whole lines to be compared. One test changes
 * TERM for the whole process and leaves it unset.
 */
#include <gtest/gtest.h>

#include "http/access_log.hpp"

namespace brimvale::http {
namespace {

using namespace std::chrono_literals;

// tm_year counts from 1900 and tm_mon from 0, so month 4 is printed as 05.
std::tm fixed_time() {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    t.tm_mon = 4;
    t.tm_mday = 1;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    return t;
}

TEST(AccessLog, FormatsTheLineWithAlignedColumns) {
    std::vector<std::string> errors;
    AccessRecord r;
    r.local_time = fixed_time();
    r.status = 200;
    r.elapsed = 1234567ns;
    r.client = "127.0.0.1";
    r.method = "GET";
    r.path = "/api/watchlist/health";
    r.query = "checkid=a";
    // The record keeps a pointer, so the errors assigned further down show up in the second line
    // without setting this field again.
    r.errors = &errors;
    EXPECT_EQ(format_access_line(r, false),
              "[BRV] 2024/05/01 - 09:05:07 | 200 |    1.234567ms |       127.0.0.1 | GET     "
              "\"/api/watchlist/health?checkid=a\"\n");

    // Wide values are not cut; errors follow, numbered from 01; no "?" without a query.
    errors = {"json: unsupported value: NaN", "second"};
    r.status = 500;
    // The elapsed column is 13 characters wide, counted in characters and not bytes: 12.3µs is 6
    // characters but 7 bytes in UTF-8, and gets 7 blanks of padding.
    r.elapsed = 12300ns;
    r.client = "2001:db8::1234:5678:9abc";
    r.method = "OPTIONS2";
    r.path = "/a \"b\"";
    r.query = "";
    EXPECT_EQ(format_access_line(r, false),
              "[BRV] 2024/05/01 - 09:05:07 | 500 |        12.3µs | 2001:db8::1234:5678:9abc | OPTIONS2 "
              "\"/a \\\"b\\\"\"\n"
              "Error #01: json: unsupported value: NaN\nError #02: second\n");
}

TEST(AccessLog, ColoursOnlyStatusAndMethod) {
    AccessRecord r;
    r.local_time = fixed_time();
    r.status = 404;
    r.elapsed = 1s;
    r.client = "10.0.0.1";
    r.method = "DELETE";
    r.path = "/x";
    auto plain = format_access_line(r, false);
    auto coloured = format_access_line(r, true);
    EXPECT_EQ(plain.find('\x1b'), std::string::npos);
    EXPECT_NE(coloured.find("\x1b[90;43m404\x1b[0m"), std::string::npos) << coloured;
    // The method is padded to 7 before it is coloured, so the blank after DELETE lies inside the
    // coloured stretch.
    EXPECT_NE(coloured.find("\x1b[97;41mDELETE \x1b[0m"), std::string::npos) << coloured;
    // Without the colour codes the coloured line is the plain one.
    std::string stripped;
    for (std::size_t i = 0; i < coloured.size(); ++i) {
        if (coloured[i] == '\x1b') {
            // A colour code runs from the escape character to its 'm'; the loop's own increment
            // then steps past that 'm'.
            i = coloured.find('m', i);
            continue;
        }
        stripped.push_back(coloured[i]);
    }
    EXPECT_EQ(stripped, plain);
}

// The flag and TERM must both allow colour: dumb turns it off, while an unset TERM does not. TERM
// is read again on each call, as the changing answers show.
TEST(AccessLog, ColoursOnlyOnARealTerminal) {
    ASSERT_EQ(setenv("TERM", "xterm", 1), 0);
    EXPECT_TRUE(colour_terminal(true));
    EXPECT_FALSE(colour_terminal(false));
    ASSERT_EQ(setenv("TERM", "dumb", 1), 0);
    EXPECT_FALSE(colour_terminal(true));
    ASSERT_EQ(unsetenv("TERM"), 0);
    EXPECT_TRUE(colour_terminal(true));
}

TEST(AccessLog, ElapsedTimeUsesTheShortestUnitAndWholeSecondsAboveAMinute) {
    // Below a minute the fraction is kept in full, to nine digits if needed. From 60s on it is cut
    // off, not rounded: 90.999s gives 1m30s. Zero is written in seconds, and a negative time keeps
    // its sign.
    const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
        {0ns, "0s"},
        {1ns, "1ns"},
        {999ns, "999ns"},
        {1000ns, "1µs"},
        {12300ns, "12.3µs"},
        {999999ns, "999.999µs"},
        {1ms, "1ms"},
        {1234567ns, "1.234567ms"},
        {1500ms, "1.5s"},
        {59999999999ns, "59.999999999s"},
        {60s, "1m0s"},
        {60s + 500ms, "1m0s"},
        {90s + 999ms, "1m30s"},
        {3600s + 5s + 1ms, "1h0m5s"},
        {-1500ns, "-1.5µs"},
    };
    for (const auto& [d, text] : cases) EXPECT_EQ(format_elapsed(d), text) << d.count();
}

TEST(AccessLog, QuotesPathsWithEscapes) {
    // Bytes that do not form valid UTF-8 are escaped one by one as \x, while a valid but invisible
    // character is escaped by code point: e2 80 a8 is U+2028. The row with \0 passes its length,
    // since a plain literal would stop at the zero byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/plain", "\"/plain\""},
        {"/q\"b\\", "\"/q\\\"b\\\\\""},
        {"/\n\r\t\a\b\f\v", "\"/\\n\\r\\t\\a\\b\\f\\v\""},
        {std::string("/\0\x1f\x7f", 4), "\"/\\x00\\x1f\\x7f\""},
        {"/caf\xc3\xa9/\xe2\x82\xac", "\"/caf\xc3\xa9/\xe2\x82\xac\""},
        {"/\xff\xc3", "\"/\\xff\\xc3\""},                  // not UTF-8
        {"/\xc0\xaf", "\"/\\xc0\\xaf\""},                  // overlong
        {"/\xed\xa0\x80", "\"/\\xed\\xa0\\x80\""},         // surrogate
        {"/\xe2\x80\xa8\xc2\x85", "\"/\\u2028\\u0085\""},  // invisible characters
        {"", "\"\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quote_text(in), out) << in;
}

TEST(AccessLog, ClientAddressPrefersValidForwardedHeaders) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    // X-Forwarded-For counts only if every entry in its list is an address, and then the first is
    // used with its blanks trimmed. Otherwise X-Real-IP is tried, then the address passed in. A
    // zone such as %eth0 or a leading zero as in 010 makes an address invalid.
    const std::vector<Case> cases = {
        {{}, "192.0.2.1"},
        {{{"X-Forwarded-For", "203.0.113.9"}}, "203.0.113.9"},
        {{{"X-Forwarded-For", " 203.0.113.9 , 10.0.0.1,2001:db8::1"}}, "203.0.113.9"},
        {{{"X-Forwarded-For", "203.0.113.9, unknown"}, {"X-Real-IP", "198.51.100.7"}}, "198.51.100.7"},
        {{{"X-Forwarded-For", ""}, {"X-Real-IP", "2001:db8::2"}}, "2001:db8::2"},
        {{{"X-Forwarded-For", "203.0.113.9,"}}, "192.0.2.1"},
        {{{"X-Forwarded-For", "203.0.113"}}, "192.0.2.1"},
        {{{"X-Forwarded-For", "fe80::1%eth0"}}, "192.0.2.1"},
        {{{"X-Real-IP", "not-an-ip"}}, "192.0.2.1"},
        {{{"X-Real-IP", "010.0.0.1"}}, "192.0.2.1"},
        {{{"x-forwarded-for", "203.0.113.10"}, {"X-Forwarded-For", "203.0.113.11"}}, "203.0.113.10"},
    };
    for (const auto& c : cases) {
        bhttp::fields fields;
        std::string shown;
        for (const auto& [n, v] : c.headers) {
            // insert adds a field where set would replace it, so the last case really holds two.
            // Field names ignore case, and the one inserted first wins.
            fields.insert(n, v);
            shown += n + ": " + v + " | ";
        }
        EXPECT_EQ(client_address(fields, "192.0.2.1"), c.expected) << shown;
    }
}

TEST(FaultReport, RedactsCredentialsAndKeepsTheRest) {
    bhttp::request_header<> req;
    req.method(bhttp::verb::post);
    req.target("/api/watchlist/watchlist?x=1");
    req.version(11);
    req.set(bhttp::field::host, "example");
    req.insert("authorization", "Bearer secret-token");
    req.insert(bhttp::field::cookie, "PHPSESSID=secret-session");
    // A second Cookie field checks that each one is masked, not just the first.
    req.insert(bhttp::field::cookie, "other=secret-cookie");
    req.insert("X-SESSION", "secret-login");
    req.insert("X-realmid", "realm-1");
    auto report = format_fault_report(fixed_time(), req, "std::runtime_error: boom");
    EXPECT_EQ(report,
              "[BRV] 2024/05/01 - 09:05:07 recovered from an internal fault:\n"
              "POST /api/watchlist/watchlist?x=1 HTTP/1.1\n"
              "Host: example\n"
              "authorization: *\n"
              "Cookie: *\n"
              "Cookie: *\n"
              "X-SESSION: *\n"
              "X-realmid: realm-1\n"
              "\n"
              "std::runtime_error: boom\n\n");
    // Every value to be masked contains the word secret, so this one search covers them all.
    EXPECT_EQ(report.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace brimvale::http
