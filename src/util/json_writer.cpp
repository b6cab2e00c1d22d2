#include "util/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "util/json_detail.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brimvale::util::json {

namespace {

using detail::utf8_sequence;

constexpr char kHex[] = "0123456789abcdef";

// Bytes that cannot be copied as they are: controls, quote, backslash, the three HTML-sensitive
// characters, and every non-ASCII byte (checked for UTF-8 validity and for U+2028/U+2029).
constexpr std::array<bool, 256> make_special() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = true;
    return t;
}
constexpr auto kSpecial = make_special();

#if !defined(__SSE2__)
// Whether none of eight bytes is special (see above). Each test is exact once the bytes are known
// to be ASCII: x - n per byte borrows into the top bit only for bytes below n.
constexpr bool plain8(std::uint64_t v) noexcept {
    constexpr std::uint64_t ones = 0x0101010101010101ULL, high = 0x8080808080808080ULL;
    if (v & high) return false;
    auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - ones * n) & ~x & high; };
    auto equal = [&](unsigned char b) { return below(v ^ (ones * b), 1); };
    return !(below(v, 0x20) | equal('"') | equal('\\') | equal('<') | equal('>') | equal('&'));
}
#endif

#if defined(__SSE2__)
// One bit per special byte of the sixteen in v (see above).
inline unsigned special16(__m128i v) noexcept {
    // A signed compare: bytes of 0x80 and above are negative, so one test catches them and the
    // controls.
    __m128i hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    hit = _mm_or_si128(
        hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))));
    hit = _mm_or_si128(
        hit, _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>'))));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
#endif

// Index of the first special byte of s at or after i, or s.size(). Most text has none at all, so
// it is checked sixteen bytes at a time where SSE2 is there (every x86-64), eight elsewhere; a
// short tail is checked by loading the last bytes again (overlapping what was checked already)
// rather than byte by byte, and never reads outside s.
std::size_t skip_plain(std::string_view s, std::size_t i) noexcept {
    const char* p = s.data();
    const std::size_t n = s.size();
#if defined(__SSE2__)
    auto load8 = [](const char* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
    if (n - i >= 16) {
        for (;;) {
            if (const unsigned m = special16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
                m != 0)
                return i + static_cast<std::size_t>(__builtin_ctz(m));
            i += 16;
            if (n - i < 16) break;
        }
        if (i == n) return n;
        // The last sixteen bytes, of which only the top n - i are new.
        const unsigned m =
            special16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))) >> (16 - (n - i));
        return m != 0 ? i + static_cast<std::size_t>(__builtin_ctz(m)) : n;
    }
    if (n - i >= 8) {
        // Bytes i..i+7 in the low half, n-8..n-1 in the high: the lowest bit set is the first
        // special byte, since the halves overlap only in bytes the low half has checked.
        const unsigned m = special16(_mm_unpacklo_epi64(load8(p + i), load8(p + n - 8)));
        if (m == 0) return n;
        const auto k = static_cast<std::size_t>(__builtin_ctz(m));
        return k < 8 ? i + k : n - 16 + k;
    }
#else
    while (n - i >= 8) {
        std::uint64_t v;
        std::memcpy(&v, p + i, 8);
        if (!plain8(v)) break;
        i += 8;
    }
#endif
    while (i < n && !kSpecial[static_cast<unsigned char>(p[i])]) ++i;
    return i;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_b64_decode() {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
    return t;
}
constexpr auto kB64Decode = make_b64_decode();

}  // namespace

void escape_string(std::string& out, std::string_view s) {
    std::size_t i = skip_plain(s, 0);
    if (i == s.size()) {
        // Keys and most values need no escape: one copy between the quotes.
        const std::size_t at = out.size();
        // Room for what usually follows too: a long text is then copied once, not again by the
        // next few bytes appended.
        if (out.capacity() < at + s.size() + 2) out.reserve(at + s.size() + 256);
        out.resize(at + s.size() + 2);
        char* p = out.data() + at;
        p[0] = '"';
        std::memcpy(p + 1, s.data(), s.size());
        p[s.size() + 1] = '"';
        return;
    }
    // Room for the text and what usually follows, as above: most texts take few escapes, and a
    // long one that outgrew its room would be held twice while it is copied into more.
    if (out.capacity() < out.size() + s.size() + 2) out.reserve(out.size() + s.size() + 256);
    out.push_back('"');
    std::size_t start = 0;
    auto flush = [&] { out.append(s.data() + start, i - start); };
    while (i < s.size()) {
        i = skip_plain(s, i);
        if (i == s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            const std::size_t n = utf8_sequence(s, i);
            if (n == 0) {
                flush();
                out.append("\\ufffd");
                start = ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in some script parsers, so they never go out raw.
            if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
                flush();
                out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
                i += 3;
                start = i;
                continue;
            }
            i += n;
            continue;
        }
        flush();
        switch (c) {
            case '"':
                out.append("\\\"");
                break;
            case '\\':
                out.append("\\\\");
                break;
            case '\b':
                out.append("\\b");
                break;
            case '\f':
                out.append("\\f");
                break;
            case '\n':
                out.append("\\n");
                break;
            case '\r':
                out.append("\\r");
                break;
            case '\t':
                out.append("\\t");
                break;
            default: {
                const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
        start = ++i;
    }
    flush();
    out.push_back('"');
}

void append_base64(std::string& out, std::string_view bytes) {
    const std::size_t n = bytes.size();
    const std::size_t pos = out.size();
    const std::size_t size = pos + (n + 2) / 3 * 4;
    // Written straight into the grown text, without zeroing megabytes of it first.
    out.resize_and_overwrite(size, [&](char* buf, std::size_t) {
        char* dst = buf + pos;
        const auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
        std::size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            const std::uint32_t v =
                (std::uint32_t{src[i]} << 16) | (std::uint32_t{src[i + 1]} << 8) | src[i + 2];
            dst[0] = kB64[v >> 18];
            dst[1] = kB64[(v >> 12) & 63];
            dst[2] = kB64[(v >> 6) & 63];
            dst[3] = kB64[v & 63];
            dst += 4;
        }
        if (const std::size_t rest = n - i; rest > 0) {
            std::uint32_t v = std::uint32_t{src[i]} << 16;
            if (rest == 2) v |= std::uint32_t{src[i + 1]} << 8;
            dst[0] = kB64[v >> 18];
            dst[1] = kB64[(v >> 12) & 63];
            dst[2] = rest == 2 ? kB64[(v >> 6) & 63] : '=';
            dst[3] = '=';
        }
        return size;
    });
}

std::optional<std::string> decode_base64(std::string_view text, std::size_t* bad_offset) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    auto bad = [&](std::size_t at) -> std::optional<std::string> {
        if (bad_offset) *bad_offset = at;
        return std::nullopt;
    };
    std::size_t i = 0;
    auto skip_newlines = [&] {
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
    };
    while (true) {
        skip_newlines();
        if (i == text.size()) return out;
        // One quantum of four symbols; "=" may only fill its last one or two places.
        std::uint32_t v = 0;
        int have = 0;
        int pad = 0;
        std::size_t pad_at = 0;
        for (int k = 0; k < 4; ++k) {
            skip_newlines();
            if (i == text.size()) return bad(text.size());
            const char ch = text[i];
            if (ch == '=') {
                if (k < 2) return bad(i);
                if (pad == 0) pad_at = i;
                ++pad;
                ++i;
                continue;
            }
            if (pad > 0) return bad(pad_at);
            const auto d = kB64Decode[static_cast<unsigned char>(ch)];
            if (d < 0) return bad(i);
            v = (v << 6) | static_cast<std::uint32_t>(d);
            ++have;
            ++i;
        }
        v <<= 6 * (4 - have);
        out.push_back(static_cast<char>(v >> 16));
        if (have >= 3) out.push_back(static_cast<char>((v >> 8) & 0xFF));
        if (have == 4) out.push_back(static_cast<char>(v & 0xFF));
        if (pad > 0) {
            skip_newlines();
            if (i != text.size()) return bad(i);
            return out;
        }
    }
}

FloatDigits shortest_digits(float v) {
    FloatDigits d;
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') d.digits[d.count++] = *p;
    }
    if (p < res.ptr) {
        ++p;
        const bool neg = *p == '-';
        if (*p == '-' || *p == '+') ++p;
        int e = 0;
        std::from_chars(p, res.ptr, e);
        d.exp = neg ? -e : e;
    }
    return d;
}

void append_fixed(std::string& out, const FloatDigits& d) {
    if (d.negative) out.push_back('-');
    if (d.exp < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-d.exp - 1), '0');
        out.append(d.digits, static_cast<std::size_t>(d.count));
        return;
    }
    const int int_digits = d.exp + 1;
    if (d.count <= int_digits) {
        out.append(d.digits, static_cast<std::size_t>(d.count));
        out.append(static_cast<std::size_t>(int_digits - d.count), '0');
        return;
    }
    out.append(d.digits, static_cast<std::size_t>(int_digits));
    out.push_back('.');
    out.append(d.digits + int_digits, static_cast<std::size_t>(d.count - int_digits));
}

void append_exponent(std::string& out, const FloatDigits& d) {
    if (d.negative) out.push_back('-');
    out.push_back(d.digits[0]);
    if (d.count > 1) {
        out.push_back('.');
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out.push_back('e');
    out.push_back(d.exp < 0 ? '-' : '+');
    const int e = d.exp < 0 ? -d.exp : d.exp;
    if (e < 10) out.push_back('0');
    out.append(std::to_string(e));
}

void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (first_.empty()) return;
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
    if (!indent_.empty()) newline(first_.size());
}

void Writer::newline(std::size_t depth) {
    out_.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out_.append(indent_);
}

void Writer::end_container(char bracket) {
    if (!first_.empty()) {
        // An indented container that holds something closes on a line of its own.
        if (!indent_.empty() && !first_.back()) newline(first_.size() - 1);
        first_.pop_back();
    }
    out_.push_back(bracket);
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    first_.push_back(true);
}

void Writer::end_object() { end_container('}'); }

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
}

void Writer::end_array() { end_container(']'); }

void Writer::key(std::string_view k) {
    before_value();
    escape_string(out_, k);
    out_.push_back(':');
    if (!indent_.empty()) out_.push_back(' ');
    after_key_ = true;
}

void Writer::string(std::string_view s) {
    before_value();
    escape_string(out_, s);
}

void Writer::int64(std::int64_t v) {
    before_value();
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, res.ptr);
}

void Writer::boolean(bool v) {
    before_value();
    out_.append(v ? "true" : "false");
}

void Writer::null() {
    before_value();
    out_.append("null");
}

bool Writer::float32(float v) {
    if (!std::isfinite(v)) {
        failed_ = true;
        return false;
    }
    before_value();
    const FloatDigits d = shortest_digits(v);
    const float a = std::fabs(v);
    if (a != 0 && (a < 1e-6f || a >= 1e21f)) {
        const std::size_t at = out_.size();
        append_exponent(out_, d);
        // Negative exponents go without the padding zero: 1e-7, not 1e-07.
        const std::size_t n = out_.size() - at;
        if (n >= 4 && out_[out_.size() - 4] == 'e' && out_[out_.size() - 3] == '-' &&
            out_[out_.size() - 2] == '0')
            out_.erase(out_.size() - 2, 1);
    } else {
        append_fixed(out_, d);
    }
    return true;
}

void Writer::base64(std::string_view bytes) {
    before_value();
    out_.push_back('"');
    append_base64(out_, bytes);
    out_.push_back('"');
}

bool Writer::time(const util::Time& t) {
    if (!util::rfc3339_year_ok(t)) {
        failed_ = true;
        return false;
    }
    before_value();
    out_.push_back('"');
    util::append_rfc3339(out_, t);
    out_.push_back('"');
    return true;
}

void Writer::raw(std::string_view json) {
    before_value();
    out_.append(json);
}

}  // namespace brimvale::util::json
