#pragma once
// Points in time as the service writes and reads them: RFC 3339 on the wire, PostgreSQL
// timestamps in statements, the log stamp, the HTTP date.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace brimvale::util {

// An instant with nanosecond precision and the UTC offset it is to be printed with. Times read from
// the database are UTC (offset 0, printed with "Z"); a time taken from a request keeps its offset.
struct Time {
    // 0001-01-01T00:00:00Z, the unset time.
    static constexpr std::int64_t kZeroUnix = -62135596800;

    std::int64_t unix_sec = kZeroUnix;  // whole seconds since 1970-01-01T00:00:00Z (floor)
    std::int32_t nanos = 0;             // 0..999999999, added to unix_sec
    std::int32_t offset_sec = 0;        // UTC offset for printing; 0 prints "Z"

    bool is_zero() const noexcept { return unix_sec == kZeroUnix && nanos == 0; }
    static Time from_unix(std::int64_t sec) noexcept { return Time{sec, 0, 0}; }
    friend bool operator==(const Time& a, const Time& b) noexcept {
        return a.unix_sec == b.unix_sec && a.nanos == b.nanos;
    }
};

// The current time of the service's clock, UTC, full precision.
Time now();

// RFC 3339 with the fraction only where non-zero (up to nine digits, trailing zeros trimmed) and the
// kept offset ("Z" for 0): "2024-05-01T10:00:00.5+02:00".
std::string format_rfc3339(const Time& t);
void append_rfc3339(std::string& out, const Time& t);  // the same text, appended
// Whether the year at the kept offset lies in 0..9999, the years RFC 3339 text can hold; JSON
// writing refuses other times.
bool rfc3339_year_ok(const Time& t);
std::optional<Time> parse_rfc3339(std::string_view text);

// The text form sent to and read from PostgreSQL "timestamp" columns, in UTC:
// "2024-05-01 08:00:00.5" (rounded to microseconds, the column's precision; years before 1 as
// " BC"). Parsing accepts what the server sends with DateStyle ISO (fractions, " BC", a trailing
// UTC offset, which is applied); "infinity" and "-infinity" are refused.
std::string format_pg_timestamp(const Time& t);
std::optional<Time> parse_pg_timestamp(std::string_view text);

// The time layout of "%+v" renderings of records in log lines:
// "2006-01-02 15:04:05.999999999 -0700 MST" (UTC prints "+0000 UTC"; another offset prints the
// numeric offset in place of the zone name too: "+0200 +0200").
std::string format_go(const Time& t);

// The texts of the process's own clock, whole seconds.
//
// Log lines: `now` as local time (the TZ rules in effect) with its UTC offset, "Z" for none:
// "2024-05-01T10:00:00+02:00".
std::string format_local_rfc3339(std::time_t now);
// Access log lines and fault reports: "2024/05/01 - 10:00:00". A field beyond two digits (or a year
// beyond four) prints whole.
std::string format_access_log_time(const std::tm& local_time);
// The HTTP Date header: "Tue, 07 May 2024 10:00:00 GMT".
std::string format_http_date(std::time_t now);

}  // namespace brimvale::util
