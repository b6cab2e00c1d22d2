// Values of binary-format results. The server sends them in network byte order: integers as they
// are, timestamps as microseconds since 2000-01-01, arrays with a header of dimensions and the
// element type, then each element's length (-1 for NULL) and bytes.

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "pg/pg.hpp"

namespace brimvale::pg {

namespace {

// Built-in type OIDs (pg_type.dat).
constexpr unsigned kBytea = 17, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kBpchar = 1042,
                   kVarchar = 1043, kTimestamp = 1114, kTimestamptz = 1184, kUuid = 2950;

// Folds the bytes in, most significant first: 01 02 gives 258, and no bytes give 0. Beyond eight
// bytes the leading ones are shifted out, so callers check the width first. The loop variable is
// unsigned to keep bytes from 0x80 up from being sign-extended.
std::uint64_t big_endian(std::string_view v) {
    std::uint64_t x = 0;
    for (unsigned char c : v) x = (x << 8) | c;
    return x;
}

// The caller must have checked that four bytes are there: substr would quietly yield fewer near
// the end. The casts keep the bit pattern, so FF FF FF FF reads as -1, the length of a NULL
// element.
std::int32_t int32_at(std::string_view v, std::size_t at) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(v.substr(at, 4))));
}

// 2000-01-01T00:00:00Z in Unix seconds.
constexpr std::int64_t kPgEpoch = 946684800;

std::unexpected<util::Error> malformed(std::string_view what) {
    return util::fail(fmt::format("malformed binary bytea array: {}", what));
}

}  // namespace

// The width must match the type exactly; other types and widths give nullopt.
std::optional<std::int64_t> binary_integer(unsigned type, std::string_view v) {
    switch (type) {
        case kInt2:
            if (v.size() != 2) return std::nullopt;
            // Narrowing to 16 bits first restores the sign: FF FE is 65534 unsigned and becomes
            // -2.
            return static_cast<std::int16_t>(static_cast<std::uint16_t>(big_endian(v)));
        case kInt4:
            if (v.size() != 4) return std::nullopt;
            return static_cast<std::int32_t>(static_cast<std::uint32_t>(big_endian(v)));
        case kInt8:
            if (v.size() != 8) return std::nullopt;
            return static_cast<std::int64_t>(big_endian(v));
        default:
            return std::nullopt;
    }
}

std::optional<std::string> binary_text(unsigned type, std::string_view v) {
    switch (type) {
        case kText:
        case kVarchar:
        case kBpchar:
        case kName:
            return std::string(v);
        case kUuid: {
            if (v.size() != 16) return std::nullopt;
            static constexpr char hex[] = "0123456789abcdef";
            std::string out;
            out.reserve(36);
            for (std::size_t i = 0; i < 16; ++i) {
                // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
                // characters in all.
                if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
                const auto c = static_cast<unsigned char>(v[i]);
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
            }
            return out;
        }
        default:
            // Integer columns are readable as text too, in decimal; what binary_integer refuses is
            // refused here.
            if (auto n = binary_integer(type, v)) return std::to_string(*n);
            return std::nullopt;
    }
}

std::optional<util::Time> binary_timestamp(unsigned type, std::string_view v) {
    if ((type != kTimestamp && type != kTimestamptz) || v.size() != 8) return std::nullopt;
    const auto us = static_cast<std::int64_t>(big_endian(v));
    if (us == std::numeric_limits<std::int64_t>::max() || us == std::numeric_limits<std::int64_t>::min())
        return std::nullopt;  // infinity, -infinity
    // Division truncates toward zero, so times before 2000 need a correction to keep the fraction
    // non-negative. For us = -1, sec is 0 and rest -1; they become -1 and 999999, the last
    // microsecond of 1999.
    std::int64_t sec = us / 1'000'000;
    std::int64_t rest = us % 1'000'000;
    if (rest < 0) {
        rest += 1'000'000;
        --sec;
    }
    util::Time t;
    t.unix_sec = kPgEpoch + sec;
    t.nanos = static_cast<std::int32_t>(rest * 1000);
    return t;
}

// Header offsets: dimensions at 0, NULL flag at 4, element type at 8, then for a non-empty array
// the count at 12 and the lower bound at 16. Elements start at 20. The flag and the lower bound
// are not looked at.
util::Result<std::vector<std::string>> decode_bytea_array_binary(std::string_view v) {
    if (v.size() < 12) return malformed("shorter than its header");
    const std::int32_t dims = int32_at(v, 0);
    if (static_cast<unsigned>(int32_at(v, 8)) != kBytea) return malformed("elements are not bytea");
    std::vector<std::string> out;
    if (dims == 0) {
        if (v.size() != 12) return malformed("bytes after an empty array");
        return out;
    }
    if (dims != 1) return malformed("multi-dimensional array");
    if (v.size() < 20) return malformed("shorter than its dimension");
    const std::int32_t count = int32_at(v, 12);
    // Each element takes four bytes at least: a count beyond that cannot be right.
    if (count < 0 || static_cast<std::size_t>(count) > (v.size() - 20) / 4)
        return malformed("bad element count");
    // Reserved only after the count was held against the input's size, so a wrong count cannot ask
    // for a huge allocation.
    out.reserve(static_cast<std::size_t>(count));
    std::size_t at = 20;
    for (std::int32_t k = 0; k < count; ++k) {
        // `at` never passes the end of the input, so this subtraction cannot wrap.
        if (v.size() - at < 4) return malformed("element cut short");
        const std::int32_t len = int32_at(v, at);
        at += 4;
        // Added before the NULL test, so a NULL element keeps its place as an empty string.
        std::string& element = out.emplace_back();
        if (len == -1) continue;
        if (len < 0 || static_cast<std::size_t>(len) > v.size() - at) return malformed("element cut short");
        element.assign(v.substr(at, static_cast<std::size_t>(len)));
        at += static_cast<std::size_t>(len);
    }
    // Leftover bytes mean that the count and the lengths disagree with the data, so the whole
    // value is refused.
    if (at != v.size()) return malformed("bytes after the last element");
    return out;
}

}  // namespace brimvale::pg
