#include "util/time.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace brimvale::util {

namespace {

constexpr std::int64_t kSecPerDay = 86400;

// Rounds toward negative infinity where the language truncates toward zero: -1 / 86400 gives 0
// with remainder -1, and because the signs differ the quotient is lowered to -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (year 0 is 1 BC).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // The counted year starts in March, so January and February belong to the year before and a
    // leap day falls at the very end.
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;
    // Months from March on repeat a pattern of 153 days in five months. 1 March gives 2 / 5 + 1 -
    // 1 = 0, and 29 February gives (153 * 11 + 2) / 5 + 29 - 1 = 365.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 400 years have 146097 days, and 719468 is the day number of 1970-01-01 counted from 1 March
    // of year 0, so that date comes out as 0.
    return era * 146097 + doe - 719468;
}

// Broken-down date and time, with month and day counted from 1. civil_from_unix fills it with
// values in range; civil_from_tm copies what the tm holds without checking it.
struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// Whole seconds at the kept offset. Saturates at the ends of the range, which lie some 292 billion
// years away, rather than overflowing.
std::int64_t local_sec(const Time& t) {
    std::int64_t sec = 0;
    if (__builtin_add_overflow(t.unix_sec, t.offset_sec, &sec))
        return t.offset_sec > 0 ? std::numeric_limits<std::int64_t>::max()
                                : std::numeric_limits<std::int64_t>::min();
    return sec;
}

// Valid for every int64: the time of day comes from the remainder, since days * 86400 overflows
// near the lowest value.
Civil civil_from_unix(std::int64_t sec) {
    const std::int64_t days = floor_div(sec, kSecPerDay);
    // The remainder takes the sign of sec, so it is lifted into 0..86399 to match the floored day:
    // -1 is day -1 with 86399 left, which is 1969-12-31 23:59:59.
    std::int64_t rem = sec % kSecPerDay;
    if (rem < 0) rem += kSecPerDay;
    const std::int64_t z = days + 719468;
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    // The corrections take out leap days before dividing by 365. On the last day of an era, 146096
    // - 100 + 4 - 1 = 145999 gives year 399, where a plain division would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Inverts the day-of-year formula of days_from_civil, with March as 0. Day 365 gives 1827 /
    // 153 = 11, which is February, and then 365 - 337 + 1 = 29.
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    return Civil{
        y, m, d, static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60)};
}

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1..12, since it indexes the table. Both parsers test it earlier in the same ||
// chain, which stops before calling this for a bad month.
int days_in(int month, std::int64_t year) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap(year) ? 29 : kDays[month - 1];
}

// Parses exactly `n` digits at `s[at]`, or -1.
int digits(std::string_view s, std::size_t at, std::size_t n) {
    // The -1 cannot be confused with a number, since no sign is accepted. Callers may therefore
    // read all fields first and range-check them together.
    if (at + n > s.size()) return -1;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads ".ddd..." at s[i] into nanoseconds (digits beyond nine are dropped); advances i.
std::int32_t fraction(std::string_view s, std::size_t& i) {
    std::int32_t ns = 0;
    int n = 0;
    ++i;  // the point
    while (i < s.size() && is_digit(s[i])) {
        // Further digits are still stepped over, so that i ends at whatever follows the fraction.
        if (n < 9) {
            ns = ns * 10 + (s[i] - '0');
            ++n;
        }
        ++i;
    }
    // Scales a short fraction up to nanoseconds: ".5" has read one digit, and eight more factors
    // of ten make it 500000000.
    for (; n < 9; ++n) ns *= 10;
    return ns;
}

// Appends "." and the nanoseconds without trailing zeros, or nothing when they are 0.
void append_fraction(std::string& out, std::int32_t nanos, int width) {
    if (nanos == 0) return;
    char buf[9];
    std::int32_t v = nanos;
    for (int i = 8; i >= 0; --i) {
        buf[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    // Trimming starts at width, so digits past it are cut off, not rounded. 500000000 with width 9
    // shrinks to one digit and prints ".5".
    int len = width;
    while (len > 0 && buf[len - 1] == '0') --len;
    if (len == 0) return;
    out.push_back('.');
    out.append(buf, static_cast<std::size_t>(len));
}

// Two digits of 0..99.
void append2(std::string& out, int v) {
    const char d[2] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
    out.append(d, 2);
}

std::string year_text(std::int64_t y) {
    if (y < 0) return fmt::format("-{:04d}", -y);
    return fmt::format("{:04d}", y);
}

Time make_time(std::int64_t year, int month, int day, int h, int mi, int s, std::int32_t ns,
               std::int32_t offset) {
    Time t;
    // The fields are local to the offset, so subtracting it gives UTC: 10:00 with an offset of
    // 7200 is stored as 08:00. The parsers limit the year to nine digits, which keeps the product
    // far inside 64 bits.
    t.unix_sec = days_from_civil(year, month, day) * kSecPerDay + h * 3600 + mi * 60 + s - offset;
    t.nanos = ns;
    t.offset_sec = offset;
    return t;
}

}  // namespace

Time now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    Time t;
    // Flooring keeps nanos within 0..999999999 even for a clock set before 1970.
    t.unix_sec = floor_div(ns, 1'000'000'000);
    t.nanos = static_cast<std::int32_t>(ns - t.unix_sec * 1'000'000'000);
    t.offset_sec = 0;
    return t;
}

// Tests the year as it would be printed: 9999-12-31T23:30:00Z kept with +01:00 falls in year 10000
// and is refused.
bool rfc3339_year_ok(const Time& t) {
    const Civil c = civil_from_unix(local_sec(t));
    return c.year >= 0 && c.year <= 9999;
}

namespace {
// "YYYY-MM-DD<sep>hh:mm:ss"; a year outside 0-9999 keeps its sign and every digit.
void append_date_time(std::string& out, const Civil& c, char sep) {
    // Two pairs of digits can only show 0..9999, so other years take the slower formatter.
    if (c.year < 0 || c.year > 9999) {
        out += year_text(c.year);
    } else {
        append2(out, static_cast<int>(c.year / 100));
        append2(out, static_cast<int>(c.year % 100));
    }
    out.push_back('-');
    append2(out, c.month);
    out.push_back('-');
    append2(out, c.day);
    out.push_back(sep);
    append2(out, c.hour);
    out.push_back(':');
    append2(out, c.minute);
    out.push_back(':');
    append2(out, c.second);
}
}  // namespace

void append_rfc3339(std::string& out, const Time& t) {
    append_date_time(out, civil_from_unix(local_sec(t)), 'T');
    append_fraction(out, t.nanos, 9);
    if (t.offset_sec == 0) {
        out.push_back('Z');
        return;
    }
    const std::int32_t minutes = std::abs(t.offset_sec) / 60;
    out.push_back(t.offset_sec < 0 ? '-' : '+');
    append2(out, minutes / 60);
    out.push_back(':');
    append2(out, minutes % 60);
}

std::string format_rfc3339(const Time& t) {
    std::string out;
    // The longest text with a four-digit year: 19 for date and time, 10 for the fraction, 6 for
    // the offset.
    out.reserve(35);
    append_rfc3339(out, t);
    return out;
}

std::optional<Time> parse_rfc3339(std::string_view s) {
    // Nineteen characters cover the date and time, which makes the separator reads below stay in
    // bounds.
    if (s.size() < 19) return std::nullopt;
    const int year = digits(s, 0, 4);
    const int month = digits(s, 5, 2);
    const int day = digits(s, 8, 2);
    const int hour = digits(s, 11, 2);
    const int minute = digits(s, 14, 2);
    const int second = digits(s, 17, 2);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > days_in(month, year) || hour < 0 ||
        hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
    std::size_t i = 19;
    std::int32_t ns = 0;
    // A point with no digit after it is left in place, so it becomes part of the zone and is
    // refused there.
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) ns = fraction(s, i);
    const std::string_view zone = s.substr(i);
    std::int32_t offset = 0;
    if (zone != "Z") {
        // Requiring exactly six characters also refuses anything that trails the offset.
        if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
        const int oh = digits(zone, 1, 2);
        const int om = digits(zone, 4, 2);
        if (oh < 0 || oh > 23 || om < 0 || om > 59) return std::nullopt;
        offset = (oh * 60 + om) * 60;
        if (zone[0] == '-') offset = -offset;
    }
    return make_time(year, month, day, hour, minute, second, ns, offset);
}

std::string format_pg_timestamp(const Time& t) {
    std::int64_t sec = t.unix_sec;
    // Rounds half up, which can carry: 999999500 ns becomes 1000000 us and moves on to the next
    // second.
    std::int32_t us = (t.nanos + 500) / 1000;
    if (us >= 1'000'000) {
        if (sec == std::numeric_limits<std::int64_t>::max()) {
            // The last representable second cannot be raised, so the fraction stays at its largest
            // value instead.
            us = 999'999;
        } else {
            ++sec;
            us -= 1'000'000;
        }
    }
    Civil c = civil_from_unix(sec);
    // Year 0 is 1 BC and -43 is 44 BC. The flag is kept because the suffix comes after the time
    // and the fraction.
    const bool bc = c.year <= 0;
    if (bc) c.year = 1 - c.year;
    std::string out;
    out.reserve(32);
    append_date_time(out, c, ' ');
    append_fraction(out, us * 1000, 6);
    if (bc) out.append(" BC");
    return out;
}

std::optional<Time> parse_pg_timestamp(std::string_view s) {
    std::size_t i = 0;
    std::int64_t year = 0;
    while (i < s.size() && is_digit(s[i])) {
        // A tenth digit is refused, which bounds the year for the arithmetic in make_time.
        if (i >= 9) return std::nullopt;
        year = year * 10 + (s[i] - '0');
        ++i;
    }
    // Fifteen characters follow the year in "-MM-DD hh:mm:ss". Words such as "infinity" have no
    // leading digits and end here as well.
    if (i < 4 || s.size() < i + 15) return std::nullopt;
    const int month = digits(s, i + 1, 2);
    const int day = digits(s, i + 4, 2);
    const int hour = digits(s, i + 7, 2);
    const int minute = digits(s, i + 10, 2);
    const int second = digits(s, i + 13, 2);
    if (s[i] != '-' || s[i + 3] != '-' || s[i + 6] != ' ' || s[i + 9] != ':' || s[i + 12] != ':')
        return std::nullopt;
    i += 15;
    std::int32_t ns = 0;
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) ns = fraction(s, i);
    // A timestamptz column comes with its offset: "+00", "+05:30", "-03:00:15".
    std::int32_t offset = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        const int oh = digits(s, i + 1, 2);
        if (oh < 0) return std::nullopt;
        offset = oh * 3600;
        i += 3;
        // Minutes and then seconds, each optional: "-03:00:15" adds up to 10800 + 0 + 15 = 10815
        // before the sign is applied.
        for (int mult : {60, 1}) {
            if (i >= s.size() || s[i] != ':') break;
            const int part = digits(s, i + 1, 2);
            if (part < 0 || part > 59) return std::nullopt;
            offset += part * mult;
            i += 3;
        }
        offset *= sign;
    }
    if (s.substr(i) == " BC") {
        // Done before the day is checked, because leap years follow this numbering: 29 February of
        // 1 BC is in year 0 and is accepted.
        year = 1 - year;
        i = s.size();
    }
    if (i != s.size()) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > days_in(month, year) || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return std::nullopt;
    // The offset is subtracted separately and not kept, so the result is UTC and prints with "Z".
    Time t = make_time(year, month, day, hour, minute, second, ns, 0);
    t.unix_sec -= offset;
    return t;
}

std::string format_go(const Time& t) {
    // Written by hand: this runs for every time in an info log line, where formatting through the
    // general formatter cost more than the rest of the line.
    std::string out;
    out.reserve(48);
    append_date_time(out, civil_from_unix(local_sec(t)), ' ');
    append_fraction(out, t.nanos, 9);
    const std::int32_t minutes = std::abs(t.offset_sec) / 60;
    std::string offset(1, t.offset_sec < 0 ? '-' : '+');
    // append2 holds two digits only, so hours from 100 up are written by to_string.
    if (minutes / 60 < 100) {
        append2(offset, minutes / 60);
    } else {
        offset += std::to_string(minutes / 60);
    }
    append2(offset, minutes % 60);
    out.push_back(' ');
    out += offset;
    out.push_back(' ');
    out += t.offset_sec == 0 ? std::string("UTC") : offset;
    return out;
}

namespace {
// A tm counts years from 1900 and months from 0.
Civil civil_from_tm(const std::tm& t) {
    return Civil{t.tm_year + 1900L, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}
}  // namespace

std::string format_local_rfc3339(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[40];
    std::string out;
    const long year = tm.tm_year + 1900L;
    if (year >= 0 && year <= 9999) {
        // Written by hand: the general formatter costs more than the rest of a log line's prefix.
        out.reserve(25);
        append_date_time(out, civil_from_tm(tm), 'T');
    } else {
        // strftime returns the length without the terminator, or 0 if the text did not fit, and
        // assign takes exactly that many characters.
        out.assign(buf, std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm));
    }
    if (tm.tm_gmtoff == 0) {
        out += 'Z';
        return out;
    }
    long off = tm.tm_gmtoff;
    const char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, off / 60 % 60);
    out += buf;
    return out;
}

std::string format_access_log_time(const std::tm& t) {
    const long year = t.tm_year + 1900L;
    // Anything outside 0..99 would come out of append2 as characters that are not digits, so one
    // such field sends the whole line to the general formatter.
    const auto in_two = [](int v) { return v >= 0 && v <= 99; };
    if (year < 0 || year > 9999 || !in_two(t.tm_mon + 1) || !in_two(t.tm_mday) || !in_two(t.tm_hour) ||
        !in_two(t.tm_min) || !in_two(t.tm_sec))
        return fmt::format("{:04d}/{:02d}/{:02d} - {:02d}:{:02d}:{:02d}", year, t.tm_mon + 1, t.tm_mday,
                           t.tm_hour, t.tm_min, t.tm_sec);
    // Written by hand: every request writes one, and the general formatter cost more than the
    // rest of the line.
    std::string out;
    out.reserve(21);
    append2(out, static_cast<int>(year / 100));
    append2(out, static_cast<int>(year % 100));
    out.push_back('/');
    append2(out, t.tm_mon + 1);
    out.push_back('/');
    append2(out, t.tm_mday);
    out.append(" - ");
    append2(out, t.tm_hour);
    out.push_back(':');
    append2(out, t.tm_min);
    out.push_back(':');
    append2(out, t.tm_sec);
    return out;
}

std::string format_http_date(std::time_t now) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[64];
    // The day and month names follow the process's time locale, which is "C", and so English,
    // unless setlocale changed it.
    return std::string(text, std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc));
}

}  // namespace brimvale::util
