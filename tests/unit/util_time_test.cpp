#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

#include "support/scoped_tz.hpp"
#include "util/time.hpp"

using brimvale::util::Time;
namespace util = brimvale::util;

namespace {

constexpr std::int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z

// The offset is added to the seconds before they are split into date and clock fields: -19800 is
// -5:30, so 08:00 UTC shows as 02:30. Trailing zeros of the fraction are dropped, so 1000 ns
// becomes .000001, and with 0 ns the point goes too.
TEST(TimeRfc3339, Format) {
    struct Case {
        Time t;
        const char* want;
    };
    // The first two rows differ on purpose: a default Time is the start of year 1, while explicit
    // zeros are the Unix epoch.
    const Case cases[] = {
        {Time{}, "0001-01-01T00:00:00Z"},
        {Time{0, 0, 0}, "1970-01-01T00:00:00Z"},
        {Time{-1, 0, 0}, "1969-12-31T23:59:59Z"},
        {Time{kMay1, 500000000, 0}, "2024-05-01T08:00:00.5Z"},
        {Time{kMay1, 123456789, 0}, "2024-05-01T08:00:00.123456789Z"},
        {Time{kMay1, 1000, 0}, "2024-05-01T08:00:00.000001Z"},
        {Time{kMay1, 500000000, 7200}, "2024-05-01T10:00:00.5+02:00"},
        {Time{kMay1, 0, -19800}, "2024-05-01T02:30:00-05:30"},
        {Time{253402300799, 0, 0}, "9999-12-31T23:59:59Z"},
        {Time{1709251199, 0, 0}, "2024-02-29T23:59:59Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_rfc3339(c.t), c.want);
}

TEST(TimeRfc3339, ParseKeepsOffsetAndRoundTrips) {
    struct Case {
        const char* text;
        std::int64_t unix_sec;
        std::int32_t nanos;
        std::int32_t offset;
    };
    // The rows are also written back and compared with their own text, so they must use the form
    // the formatter produces: Z for offset 0 and no trailing zeros in the fraction.
    const Case cases[] = {
        {"2024-05-01T08:00:00Z", kMay1, 0, 0},
        {"2024-05-01T10:00:00.5+02:00", kMay1, 500000000, 7200},
        {"2024-05-01T02:30:00-05:30", kMay1, 0, -19800},
        {"2024-05-01T08:00:00.123456789Z", kMay1, 123456789, 0},
        {"2024-02-29T23:59:59Z", 1709251199, 0, 0},
        {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
        {"1969-12-31T23:59:59Z", -1, 0, 0},
    };
    for (const auto& c : cases) {
        auto t = util::parse_rfc3339(c.text);
        // Has to be an ASSERT: the lines below dereference t, which is empty after a failed parse.
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->unix_sec, c.unix_sec) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->offset_sec, c.offset) << c.text;
        EXPECT_EQ(util::format_rfc3339(*t), c.text);
    }
    // Digits beyond nanoseconds are dropped; "-00:00" is UTC.
    auto long_fraction = util::parse_rfc3339("2024-05-01T08:00:00.1234567899Z");
    ASSERT_TRUE(long_fraction);
    // The tenth digit is cut, not rounded; rounding would give 123456790.
    EXPECT_EQ(long_fraction->nanos, 123456789);
    auto minus_zero = util::parse_rfc3339("2024-05-01T08:00:00-00:00");
    ASSERT_TRUE(minus_zero);
    EXPECT_EQ(util::format_rfc3339(*minus_zero), "2024-05-01T08:00:00Z");
}

// T and Z must be upper case, numbers need their full width, and an offset needs its colon, hours
// below 24 and minutes below 60. Second 60 is refused as well, so a leap second does not parse.
TEST(TimeRfc3339, ParseRejects) {
    for (const char* text : {
             "",
             "2024-05-01",
             "2024-05-01T08:00:00",        // no zone
             "2024-05-01 08:00:00Z",       // blank instead of T
             "2024-05-01t08:00:00Z",       //
             "2024-05-01T08:00:00z",       //
             "2024-02-30T00:00:00Z",       // no such day
             "2023-02-29T00:00:00Z",       // not a leap year
             "2024-13-01T00:00:00Z",       //
             "2024-00-01T00:00:00Z",       //
             "2024-05-01T24:00:00Z",       //
             "2024-05-01T08:60:00Z",       //
             "2024-05-01T08:00:60Z",       //
             "2024-5-01T08:00:00Z",        //
             "2024-05-01T08:00:00+0200",   //
             "2024-05-01T08:00:00+24:00",  //
             "2024-05-01T08:00:00+02:60",  //
             "2024-05-01T08:00:00.Z",      //
             "2024-05-01T08:00:00.5",      //
             "2024-05-01T08:00:00Z ",      //
             "+2024-05-01T08:00:00Z",      //
         }) {
        EXPECT_FALSE(util::parse_rfc3339(text)) << text;
    }
}

// Years 0 to 9999 pass, the ones that fit four digits. Both ends are tested with the last good
// second and its neighbour outside.
TEST(TimeRfc3339, YearRange) {
    EXPECT_TRUE(util::rfc3339_year_ok(Time{}));
    EXPECT_TRUE(util::rfc3339_year_ok(Time{253402300799, 0, 0}));
    EXPECT_FALSE(util::rfc3339_year_ok(Time{253402300800, 0, 0}));
    EXPECT_TRUE(util::rfc3339_year_ok(Time{-62167219200, 0, 0}));  // 0000-01-01
    EXPECT_FALSE(util::rfc3339_year_ok(Time{-62167219201, 0, 0}));
    // The year is taken at the kept offset.
    EXPECT_FALSE(util::rfc3339_year_ok(Time{253402300799, 0, 3600}));
}

TEST(TimePg, Format) {
    struct Case {
        Time t;
        const char* want;
    };
    // Fractions are rounded to microseconds, unlike the cut in the RFC 3339 parser: 123456789 ns
    // gives .123457, and 999999500 ns carries into the next second. This form has no year 0, so
    // the second before 0001-01-01 falls in 0001 BC.
    const Case cases[] = {
        {Time{kMay1, 0, 0}, "2024-05-01 08:00:00"},
        {Time{kMay1, 500000000, 0}, "2024-05-01 08:00:00.5"},
        {Time{kMay1, 123456789, 0}, "2024-05-01 08:00:00.123457"},
        {Time{kMay1, 123456499, 0}, "2024-05-01 08:00:00.123456"},
        {Time{kMay1, 999999500, 0}, "2024-05-01 08:00:01"},
        // The column holds UTC: the kept offset does not show.
        {Time{kMay1, 0, 7200}, "2024-05-01 08:00:00"},
        {Time{}, "0001-01-01 00:00:00"},
        {Time{-62135596801, 0, 0}, "0001-12-31 23:59:59 BC"},
        {Time{-1, 0, 0}, "1969-12-31 23:59:59"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_pg_timestamp(c.t), c.want);
}

TEST(TimePg, Parse) {
    struct Case {
        const char* text;
        // Empty marks a text that must be refused.
        std::optional<std::int64_t> unix_sec;
        std::int32_t nanos = 0;
    };
    // An offset in the text is applied and then dropped: 10:00:00+02 becomes 08:00 UTC with
    // offset_sec 0. Years may have more than four digits but not fewer, and the infinities are
    // refused because no value of seconds stands for them.
    const Case cases[] = {
        {"2024-05-01 08:00:00", kMay1},
        {"2024-05-01 08:00:00.123456", kMay1, 123456000},
        {"2024-05-01 08:00:00.5", kMay1, 500000000},
        {"2024-05-01 10:00:00+02", kMay1},
        {"2024-05-01 02:30:00-05:30", kMay1},
        {"2024-05-01 08:00:00.25+00", kMay1, 250000000},
        {"0001-01-01 00:00:00", Time::kZeroUnix},
        {"0001-12-31 23:59:59 BC", -62135596801},
        {"10000-01-01 00:00:00", 253402300800},
        {"infinity", std::nullopt},
        {"-infinity", std::nullopt},
        {"", std::nullopt},
        {"2024-02-30 00:00:00", std::nullopt},
        {"2024-05-01T08:00:00", std::nullopt},
        {"2024-05-01 08:00", std::nullopt},
        {"2024-05-01 08:00:00 AD", std::nullopt},
        {"24-05-01 08:00:00", std::nullopt},
    };
    for (const auto& c : cases) {
        auto t = util::parse_pg_timestamp(c.text);
        // After this line t and c.unix_sec are either both set or both empty, so the skip below
        // protects both dereferences.
        ASSERT_EQ(t.has_value(), c.unix_sec.has_value()) << c.text;
        if (!t) continue;
        EXPECT_EQ(t->unix_sec, *c.unix_sec) << c.text;
        EXPECT_EQ(t->nanos, c.nanos) << c.text;
        EXPECT_EQ(t->offset_sec, 0) << c.text;
    }
}

TEST(TimeGoLayout, Format) {
    struct Case {
        Time t;
        const char* want;
    };
    // The offset is written twice, the second time in the place of a zone name. Only offset 0 has
    // a name here, UTC; 7200 repeats as +0200.
    const Case cases[] = {
        {Time{}, "0001-01-01 00:00:00 +0000 UTC"},
        {Time{kMay1, 500000000, 0}, "2024-05-01 08:00:00.5 +0000 UTC"},
        {Time{kMay1, 123456789, 0}, "2024-05-01 08:00:00.123456789 +0000 UTC"},
        {Time{kMay1, 0, 7200}, "2024-05-01 10:00:00 +0200 +0200"},
        {Time{kMay1, 0, -19800}, "2024-05-01 02:30:00 -0530 -0530"},
    };
    for (const auto& c : cases) EXPECT_EQ(util::format_go(c.t), c.want);
}

// Any int64 of seconds can arrive from a request body (an entry's expire_date); the ends of the
// range format without overflowing (the sanitizer build aborts on the overflow) and are refused
// for JSON. The kept offset at the far end saturates.
TEST(TimeExtremes, EveryInt64Formats) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(util::format_go(Time::from_unix(kMin)), "-292277022657-01-27 08:29:52 +0000 UTC");
    EXPECT_EQ(util::format_go(Time::from_unix(kMax)), "292277026596-12-04 15:30:07 +0000 UTC");
    EXPECT_EQ(util::format_pg_timestamp(Time::from_unix(kMin)), "292277022658-01-27 08:29:52 BC");
    EXPECT_EQ(util::format_pg_timestamp(Time{kMax, 999999999, 0}), "292277026596-12-04 15:30:07.999999");
    EXPECT_EQ(util::format_rfc3339(Time{kMax, 0, 3600}), "292277026596-12-04T15:30:07+01:00");
    EXPECT_EQ(util::format_go(Time{kMin, 0, -3600}), "-292277022657-01-27 08:29:52 -0100 -0100");
    for (const Time& t :
         {Time::from_unix(kMin), Time::from_unix(kMax), Time{kMax, 0, 3600}, Time{kMin, 0, -60}})
        EXPECT_FALSE(util::rfc3339_year_ok(t)) << t.unix_sec;
}

TEST(TimeNow, IsTheSystemClockInUtc) {
    using namespace std::chrono;
    // The two clock readings bracket the call. Equal values pass, since the clock may not tick in
    // between, but a clock set back during the test would make it fail.
    const auto before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const Time t = util::now();
    const auto after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    const std::int64_t ns = t.unix_sec * 1'000'000'000 + t.nanos;
    EXPECT_LE(before, ns);
    EXPECT_LE(ns, after);
    // The sum alone cannot show a bad split: 1500000000 ns with one second less gives the same
    // total.
    EXPECT_GE(t.nanos, 0);
    EXPECT_LT(t.nanos, 1'000'000'000);
    EXPECT_EQ(t.offset_sec, 0);
}

// The log stamp is local time with its offset; each zone is set explicitly, including ones that move
// the date and ones with minutes.
TEST(TimeLogStamp, LocalRfc3339InSeveralZones) {
    struct Case {
        const char* tz;
        std::time_t at;
        const char* want;
    };
    // In a POSIX TZ string the number is what must be added to local time to reach UTC, so its
    // sign is the reverse of the printed offset: ABC-2 prints +02:00, and XYZ+12 prints -12:00 and
    // moves kMay1 back to 30 April.
    const Case cases[] = {
        {"UTC0", kMay1, "2024-05-01T08:00:00Z"},
        {"UTC0", 0, "1970-01-01T00:00:00Z"},
        {"ABC-2", kMay1, "2024-05-01T10:00:00+02:00"},
        {"ABC-14", kMay1, "2024-05-01T22:00:00+14:00"},
        {"XYZ+12", kMay1, "2024-04-30T20:00:00-12:00"},
        {"IST-5:30", kMay1, "2024-05-01T13:30:00+05:30"},
        {"XYZ+3:30", 1709251199, "2024-02-29T20:29:59-03:30"},
    };
    for (const auto& c : cases) {
        // The formatter takes no zone argument, so this object must be created before the call and
        // live through it.
        brimvale::test::ScopedTz tz(c.tz);
        EXPECT_EQ(util::format_local_rfc3339(c.at), c.want) << c.tz << " " << c.at;
    }
}

TEST(TimeLogStamp, AccessLogTimeWritesFieldsBeyondTwoDigitsWhole) {
    struct Case {
        int year, month, day, hour, minute, second;
        const char* want;
    };
    // Widths are minimums: four for the year, two for the rest. A minus sign counts towards the
    // width, so -1 becomes -001 as a year but -1 as a day.
    const Case cases[] = {
        {2024, 5, 1, 9, 5, 7, "2024/05/01 - 09:05:07"},
        {0, 1, 1, 0, 0, 0, "0000/01/01 - 00:00:00"},
        {9999, 12, 31, 23, 59, 60, "9999/12/31 - 23:59:60"},
        {12345, 1, 1, 0, 0, 0, "12345/01/01 - 00:00:00"},
        {-1, 1, 1, 0, 0, 0, "-001/01/01 - 00:00:00"},
        {2024, 5, 1, 100, 5, 7, "2024/05/01 - 100:05:07"},
        {2024, 5, -1, 9, 5, 7, "2024/05/-1 - 09:05:07"},
    };
    for (const auto& c : cases) {
        std::tm t{};
        // std::tm counts years from 1900 and months from 0. The fields are set directly, without
        // mktime, which would normalize them, so an hour of 100 reaches the formatter as it is.
        t.tm_year = c.year - 1900;
        t.tm_mon = c.month - 1;
        t.tm_mday = c.day;
        t.tm_hour = c.hour;
        t.tm_min = c.minute;
        t.tm_sec = c.second;
        EXPECT_EQ(util::format_access_log_time(t), c.want);
    }
}

// The Date header is UTC whatever zone the process runs in.
TEST(TimeLogStamp, HttpDateIsUtcInEveryZone) {
    struct Case {
        std::time_t at;
        const char* want;
    };
    const Case cases[] = {
        {kMay1, "Wed, 01 May 2024 08:00:00 GMT"},        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},   {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
        {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
    };
    for (const char* zone : {"UTC0", "ABC-14", "XYZ+12"}) {
        brimvale::test::ScopedTz tz(zone);
        for (const auto& c : cases) EXPECT_EQ(util::format_http_date(c.at), c.want) << zone << " " << c.at;
    }
}

}  // namespace
