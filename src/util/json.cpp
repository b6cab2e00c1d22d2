#include "util/json.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brimvale::util::json {

namespace {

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

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start one.
std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    const std::size_t left = s.size() - i;
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
        if (k >= left) return false;
        const auto b = static_cast<unsigned char>(s[i + k]);
        return b >= lo && b <= hi;
    };
    if (b0 < 0x80) return 1;
    if (b0 < 0xC2) return 0;
    if (b0 < 0xE0) return cont(1) ? 2 : 0;
    if (b0 < 0xF0) {
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
        return cont(1, lo, hi) && cont(2) ? 3 : 0;
    }
    if (b0 < 0xF5) {
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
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

// ---------------------------------------------------------------------------------------------
// Writer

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

// ---------------------------------------------------------------------------------------------
// Parser

namespace {

constexpr std::size_t kMaxDepth = 64;

// Replaces each byte that is not part of valid UTF-8 by U+FFFD, as strings are decoded leniently.
void sanitize_utf8(std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) break;
        i += n;
    }
    if (i == s.size()) return;
    // Each byte replaced grows by two: the text is made once in its final size, not again each
    // time it outgrows its room (a body of such bytes would hold the old text, the grown one and
    // the one before at once).
    std::size_t grown = s.size();
    for (std::size_t k = i; k < s.size();) {
        const std::size_t n = utf8_sequence(s, k);
        grown += n == 0 ? 2 : 0;
        k += n == 0 ? 1 : n;
    }
    std::string out;
    out.reserve(grown);
    out.append(s, 0, i);
    while (i < s.size()) {
        const std::size_t n = utf8_sequence(s, i);
        if (n == 0) {
            out.append("\xEF\xBF\xBD");
            ++i;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    s = std::move(out);
}

// What every handler of the event parser needs: no limits of its own (the parser's depth limit
// applies), and nothing to do at the document's ends or for comments.
struct HandlerBase {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    using error_code = boost::json::error_code;
    using sv = boost::json::string_view;

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool on_comment_part(sv, error_code&) { return true; }
    bool on_comment(sv, error_code&) { return true; }

protected:
    // The text of a string, key or number, whose earlier parts (if any) were gathered in buf_.
    std::string take(sv last) {
        if (buf_.empty()) return std::string(last.data(), last.size());
        buf_.append(last.data(), last.size());
        std::string out = std::move(buf_);
        buf_.clear();
        return out;
    }

    std::string buf_;
};

class DomHandler : public HandlerBase {
public:

    bool on_array_begin(error_code&) { return open(Value::Kind::array); }
    bool on_array_end(std::size_t, error_code&) { return close(); }
    bool on_object_begin(error_code&) { return open(Value::Kind::object); }
    bool on_object_end(std::size_t, error_code&) { return close(); }

    bool on_string_part(sv s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, error_code&) {
        Value v;
        v.kind = Value::Kind::string;
        v.text = take(s);
        sanitize_utf8(v.text);
        return attach(std::move(v));
    }
    bool on_key_part(sv s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, error_code&) {
        std::string key = take(s);
        sanitize_utf8(key);
        stack_.back().members.emplace_back(std::move(key), Value{});
        return true;
    }
    bool on_number_part(sv s, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, sv s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, sv s, error_code&) { return number(s); }
    bool on_double(double, sv s, error_code&) { return number(s); }
    bool on_bool(bool b, error_code&) {
        Value v;
        v.kind = Value::Kind::boolean;
        v.b = b;
        return attach(std::move(v));
    }
    bool on_null(error_code&) { return attach(Value{}); }

    Value root;

private:
    bool number(sv s) {
        Value v;
        v.kind = Value::Kind::number;
        v.text = take(s);
        return attach(std::move(v));
    }
    bool open(Value::Kind k) {
        Value v;
        v.kind = k;
        stack_.push_back(std::move(v));
        return true;
    }
    bool close() {
        Value v = std::move(stack_.back());
        stack_.pop_back();
        return attach(std::move(v));
    }
    bool attach(Value&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return true;
        }
        Value& top = stack_.back();
        if (top.kind == Value::Kind::object)
            top.members.back().second = std::move(v);
        else
            top.items.push_back(std::move(v));
        return true;
    }

    std::vector<Value> stack_;
};

bool blank(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::string_view kind_name(Value::Kind k) noexcept {
    switch (k) {
        case Value::Kind::null:
            return "null";
        case Value::Kind::boolean:
            return "bool";
        case Value::Kind::number:
            return "number";
        case Value::Kind::string:
            return "string";
        case Value::Kind::array:
            return "array";
        case Value::Kind::object:
            return "object";
    }
    return "value";
}

namespace {

// Parses the value at the start of `body`; `consumed` gets the number of bytes it took.
util::Result<Value> parse_value(std::string_view body, std::size_t& consumed) {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    // Invalid UTF-8 is let through and replaced by U+FFFD afterwards, rather than failing the body.
    opt.allow_invalid_utf8 = true;
    try {
        boost::json::basic_parser<DomHandler> p(opt);
        boost::json::error_code ec;
        consumed = p.write_some(false, body.data(), body.size(), ec);
        if (ec) {
            if (ec == boost::json::error::incomplete) return util::fail("unexpected EOF");
            return util::fail(fmt::format("json: invalid input at offset {}: {}", consumed, ec.message()));
        }
        return std::move(p.handler().root);
    } catch (const std::exception& e) {
        return util::fail(fmt::format("json: {}", e.what()));
    }
}

}  // namespace

util::Result<Value> parse(std::string_view body) {
    if (blank(body)) return util::fail("EOF");
    std::size_t consumed = 0;
    return parse_value(body, consumed);
}

util::Result<Value> parse_exact(std::string_view text) {
    if (blank(text)) return util::fail("unexpected end of JSON input");
    std::size_t consumed = 0;
    auto v = parse_value(text, consumed);
    if (!v) {
        if (v.error().message() == "unexpected EOF") return util::fail("unexpected end of JSON input");
        return v;
    }
    if (!blank(text.substr(consumed)))
        return util::fail(fmt::format("json: invalid character after the value at offset {}", consumed));
    return v;
}

// ---------------------------------------------------------------------------------------------
// Member readers

bool key_matches(std::string_view json_key, std::string_view member_key) noexcept {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < json_key.size() && j < member_key.size()) {
        const auto c = static_cast<unsigned char>(json_key[i]);
        const char want = member_key[j];
        if (c < 0x80) {
            char folded = static_cast<char>(c);
            if (folded >= 'A' && folded <= 'Z') folded = static_cast<char>(folded - 'A' + 'a');
            if (folded != want) return false;
            ++i;
            ++j;
            continue;
        }
        // The two non-ASCII letters whose case folding reaches ASCII: LATIN SMALL LETTER LONG S
        // (s) and KELVIN SIGN (k).
        if (want == 's' && json_key.substr(i, 2) == "\xC5\xBF") {
            i += 2;
            ++j;
            continue;
        }
        if (want == 'k' && json_key.substr(i, 3) == "\xE2\x84\xAA") {
            i += 3;
            ++j;
            continue;
        }
        return false;
    }
    return i == json_key.size() && j == member_key.size();
}

std::string FieldRef::name() const {
    if (!parent) return std::string(key);
    std::string out = parent->name();
    out.push_back('.');
    out.append(key);
    return out;
}

util::Error type_error(const Value& v, const FieldRef& f, std::string_view type) {
    std::string what(kind_name(v.kind));
    if (v.kind == Value::Kind::number) {
        what.push_back(' ');
        what.append(v.text);
    }
    return util::Error(
        fmt::format("json: cannot decode {} into field \"{}\" of type {}", what, f.name(), type));
}

util::Error object_type_error(const Value& v, std::string_view type_name, const FieldRef* at) {
    if (at) return type_error(v, *at, type_name);
    return util::Error(
        fmt::format("json: cannot decode {} into value of type {}", kind_name(v.kind), type_name));
}

util::Status read_value(const Value& v, std::string& out, const FieldRef& f) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::string) return std::unexpected(type_error(v, f, "string"));
    out = v.text;
    return {};
}

util::Status read_value(const Value& v, std::int64_t& out, const FieldRef& f) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::number) return std::unexpected(type_error(v, f, "int64"));
    std::int64_t n = 0;
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    auto res = std::from_chars(first, last, n);
    if (res.ec != std::errc{} || res.ptr != last) return std::unexpected(type_error(v, f, "int64"));
    out = n;
    return {};
}

util::Status read_value(const Value& v, float& out, const FieldRef& f) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::number) return std::unexpected(type_error(v, f, "float32"));
    const char* first = v.text.data();
    const char* last = first + v.text.size();
    float x = 0;
    auto res = std::from_chars(first, last, x);
    if (res.ec == std::errc::result_out_of_range) {
        // Underflow rounds to zero or a subnormal and is accepted; only overflow is out of range.
        x = std::strtof(v.text.c_str(), nullptr);
        if (std::isinf(x)) return std::unexpected(type_error(v, f, "float32"));
    } else if (res.ec != std::errc{} || res.ptr != last || !std::isfinite(x)) {
        return std::unexpected(type_error(v, f, "float32"));
    }
    out = x;
    return {};
}

util::Status read_value(const Value& v, util::Time& out, const FieldRef& f) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::string) return std::unexpected(type_error(v, f, "time"));
    auto t = util::parse_rfc3339(v.text);
    if (!t)
        return util::fail(
            fmt::format("json: field \"{}\": cannot parse \"{}\" as an RFC 3339 time", f.name(), v.text));
    out = *t;
    return {};
}

util::Status read_base64(const Value& v, std::string& out, const FieldRef& f) {
    if (v.is_null()) return {};
    if (v.kind != Value::Kind::string) return std::unexpected(type_error(v, f, "[]byte"));
    std::size_t bad = 0;
    auto bytes = decode_base64(v.text, &bad);
    if (!bytes)
        return util::fail(
            fmt::format("json: field \"{}\": illegal base64 data at input byte {}", f.name(), bad));
    out = std::move(*bytes);
    return {};
}

// ---------------------------------------------------------------------------------------------
// Targets and decoding

std::unique_ptr<Target> target_for(std::string& out, const FieldRef& f) {
    return std::make_unique<ScalarTarget<std::string>>(out, f);
}
std::unique_ptr<Target> target_for(std::int64_t& out, const FieldRef& f) {
    return std::make_unique<ScalarTarget<std::int64_t>>(out, f);
}
std::unique_ptr<Target> target_for(float& out, const FieldRef& f) {
    return std::make_unique<ScalarTarget<float>>(out, f);
}
std::unique_ptr<Target> target_for(util::Time& out, const FieldRef& f) {
    return std::make_unique<ScalarTarget<util::Time>>(out, f);
}

util::Status Base64ListTarget::scalar(Value&& v) {
    if (v.is_null()) {
        out_.reset();
        return {};
    }
    return std::unexpected(type_error(v, f_, "[][]byte"));
}

util::Status Base64ListTarget::open(Value::Kind kind) {
    if (kind != Value::Kind::array) return Target::open(kind);
    out_.emplace();
    return {};
}

std::unique_ptr<Target> Base64ListTarget::item() {
    out_->emplace_back();
    return std::make_unique<Base64Target>(out_->back(), f_);
}

namespace {

// Longest key that can still name a member: member keys are short ASCII, and the two letters
// that fold onto ASCII take at most three bytes each. Longer keys are not gathered at all.
constexpr std::size_t kMaxMatchableKey = 256;

// Hands the parser's events to the targets of their places. Only what lands in a field is kept:
// the text of an ignored string or number is not even gathered. After the first member of the
// wrong type nothing more is mapped, but the value is still parsed to its end, so that a syntax
// error after it is the one reported, as when a whole document is parsed before it is read.
class MappingHandler : public HandlerBase {
public:
    explicit MappingHandler(std::unique_ptr<Target> root) : root_(std::move(root)) {}

    bool on_object_begin(error_code& ec) { return open(Value::Kind::object, ec); }
    bool on_object_end(std::size_t, error_code&) { return close(); }
    bool on_array_begin(error_code& ec) { return open(Value::Kind::array, ec); }
    bool on_array_end(std::size_t, error_code&) { return close(); }

    bool on_key_part(sv s, std::size_t, error_code&) {
        if (gathering_key() && buf_.size() + s.size() <= kMaxMatchableKey) buf_.append(s.data(), s.size());
        key_too_long_ = key_too_long_ || buf_.size() + s.size() > kMaxMatchableKey;
        return true;
    }
    bool on_key(sv s, std::size_t, error_code& ec) {
        Frame& top = stack_.back();
        if (++top.count > kMaxMembers)
            return refuse(ec, fmt::format("json: an object of more than {} members", kMaxMembers));
        const bool too_long = key_too_long_ || buf_.size() + s.size() > kMaxMatchableKey;
        key_too_long_ = false;
        if (!gathering_key() || too_long) {
            buf_.clear();
            return true;
        }
        std::string_view key(s.data(), s.size());
        if (!buf_.empty()) {
            buf_.append(s.data(), s.size());
            key = buf_;
        }
        // Matched as it stands: repairing bad UTF-8 first cannot change the outcome (see
        // key_matches, which only lets ASCII and two folding letters through).
        pending_ = top.target->member(key);
        buf_.clear();
        return true;
    }

    bool on_string_part(sv s, std::size_t, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = true;
        if (pending_) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = false;
        if (!pending_) return true;
        Value v;
        v.kind = Value::Kind::string;
        v.text = take(s);
        sanitize_utf8(v.text);
        deliver(std::move(v));
        return true;
    }
    bool on_number_part(sv s, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = true;
        if (pending_) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, sv s, error_code& ec) { return number(s, ec); }
    bool on_uint64(std::uint64_t, sv s, error_code& ec) { return number(s, ec); }
    bool on_double(double, sv s, error_code& ec) { return number(s, ec); }
    bool on_bool(bool b, error_code& ec) {
        if (!begin_value(ec)) return false;
        Value v;
        v.kind = Value::Kind::boolean;
        v.b = b;
        deliver(std::move(v));
        return true;
    }
    bool on_null(error_code& ec) {
        if (!begin_value(ec)) return false;
        deliver(Value{});
        return true;
    }

    std::optional<util::Error> mapping_error;  // the first member of the wrong type
    std::optional<util::Error> refused;        // a bound was passed; parsing stopped there

private:
    struct Frame {
        std::unique_ptr<Target> target;  // nullptr: the container is parsed and dropped
        bool object = false;
        std::size_t count = 0;
    };

    bool mapping() const { return !mapping_error; }
    bool gathering_key() const { return mapping() && stack_.back().target != nullptr; }

    // Where the value starting now goes: the document's target, the next array item's, or the
    // member's named by the key just read.
    bool begin_value(error_code& ec) {
        if (stack_.empty()) {
            pending_ = std::move(root_);
            return true;
        }
        Frame& top = stack_.back();
        if (top.object) return true;
        if (++top.count > kMaxItems)
            return refuse(ec, fmt::format("json: an array of more than {} items", kMaxItems));
        if (!mapping() || !top.target) return true;
        pending_ = top.target->item();
        if (pending_ && ++list_values_ > kMaxListValues)
            return refuse(
                ec, fmt::format("json: more than {} values in the lists of one record", kMaxListValues));
        return true;
    }

    bool number(sv s, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = false;
        if (!pending_) return true;
        Value v;
        v.kind = Value::Kind::number;
        v.text = take(s);
        deliver(std::move(v));
        return true;
    }

    void deliver(Value&& v) {
        auto target = std::move(pending_);
        if (!target || !mapping()) return;
        if (auto st = target->scalar(std::move(v)); !st) mapping_error = std::move(st).error();
    }

    bool open(Value::Kind kind, error_code& ec) {
        if (!begin_value(ec)) return false;
        auto target = std::move(pending_);
        if (target && mapping()) {
            if (auto st = target->open(kind); !st) {
                mapping_error = std::move(st).error();
                target.reset();
            }
        } else {
            target.reset();
        }
        stack_.push_back(Frame{std::move(target), kind == Value::Kind::object, 0});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    bool refuse(error_code& ec, std::string message) {
        refused = util::Error(std::move(message));
        ec = boost::json::error::exception;
        return false;
    }

    std::unique_ptr<Target> root_;
    std::unique_ptr<Target> pending_;  // the target of the value being read, if it has one
    std::vector<Frame> stack_;
    bool in_value_ = false;  // inside a string or number that arrives in parts
    bool key_too_long_ = false;
    std::size_t list_values_ = 0;
};

}  // namespace

namespace {
boost::json::parse_options mapping_options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    // Invalid UTF-8 is let through and replaced by U+FFFD, rather than failing the body.
    opt.allow_invalid_utf8 = true;
    return opt;
}
}  // namespace

struct Decoder::Impl {
    static constexpr std::size_t kBlock = 64 * 1024;

    explicit Impl(std::unique_ptr<Target> root) : parser(mapping_options(), std::move(root)) {}

    // The parser checks some tokens (literals, \u escapes) whole when all of their bytes are
    // there and byte by byte when a piece cuts them, and reports a mistake in them at a different
    // offset either way. The body is therefore parsed in blocks of kBlock bytes from its start,
    // however it arrives: the outcome, error offsets included, depends on the body alone. A body
    // up to kBlock bytes is parsed in one piece, as a whole body is.
    void feed(std::string_view piece) {
        while (!piece.empty() && !stopped) {
            if (block.empty() && piece.size() > kBlock) {
                // A whole block at a block boundary: parsed where it is.
                write(true, piece.substr(0, kBlock));
                piece.remove_prefix(kBlock);
                continue;
            }
            const std::size_t n = std::min(kBlock - block.size(), piece.size());
            block.append(piece.substr(0, n));
            piece.remove_prefix(n);
            // A full block waits for one byte more before it goes, so that the last block of a
            // body is always the one end() parses as its end.
            if (block.size() == kBlock && !piece.empty()) {
                write(true, block);
                block.clear();
            }
        }
    }

    // The end of the body, with the block not yet parsed.
    void end() {
        if (!stopped) write(false, block);
    }

    void write(bool more, std::string_view piece) {
        try {
            consumed += parser.write_some(more, piece.data(), piece.size(), ec);
        } catch (const std::exception& e) {
            fault = fmt::format("json: {}", e.what());
        }
        stopped = ec || fault || parser.done() || parser.handler().refused;
    }

    boost::json::basic_parser<MappingHandler> parser;
    boost::json::error_code ec;
    std::optional<std::string> fault;  // an exception from the parser or a target
    std::size_t consumed = 0;          // counted from the start of the body
    std::string block;                 // the block being gathered (see feed)
    bool blank_so_far = true;
    bool stopped = false;
};

Decoder::Decoder(std::unique_ptr<Target> root) : impl_(std::make_unique<Impl>(std::move(root))) {}

Decoder::~Decoder() = default;

void Decoder::feed(std::string_view piece) {
    if (impl_->stopped || piece.empty()) return;
    impl_->blank_so_far = impl_->blank_so_far && blank(piece);
    impl_->feed(piece);
}

util::Status Decoder::finish() {
    Impl& d = *impl_;
    if (d.blank_so_far) return util::fail("EOF");
    d.end();
    if (d.fault) return util::fail(std::move(*d.fault));
    if (auto& refused = d.parser.handler().refused) return std::unexpected(std::move(*refused));
    if (d.ec) {
        if (d.ec == boost::json::error::incomplete) return util::fail("unexpected EOF");
        return util::fail(fmt::format("json: invalid input at offset {}: {}", d.consumed, d.ec.message()));
    }
    if (auto& mapped = d.parser.handler().mapping_error) return std::unexpected(std::move(*mapped));
    return {};
}

util::Status decode(std::string_view body, std::unique_ptr<Target> root) {
    Decoder d(std::move(root));
    d.feed(body);
    return d.finish();
}

namespace {

// Fills the fields straight from the parser's events: no document is built, only the strings that
// land in a field are kept. Type errors are remembered (the first one in document order) and
// reported only once the whole text has parsed, so that a syntax error anywhere wins, as it does
// when a document is parsed first and read afterwards.
class StringFieldsHandler : public HandlerBase {
public:
    using Field = std::pair<std::string_view, std::string*>;

    StringFieldsHandler(std::span<const Field> fields, std::string_view type_name)
        : fields_(fields), type_name_(type_name) {}

    bool on_object_begin(error_code&) {
        if (depth_ == 1) scalar(Value::Kind::object, {});
        ++depth_;
        return true;
    }
    bool on_object_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }
    bool on_array_begin(error_code&) {
        scalar(Value::Kind::array, {});
        ++depth_;
        return true;
    }
    bool on_array_end(std::size_t, error_code&) {
        --depth_;
        return true;
    }

    bool on_key_part(sv s, std::size_t, error_code&) {
        if (depth_ == 1) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, error_code&) {
        if (depth_ != 1) return true;
        // Matched as it stands: repairing bad UTF-8 first cannot change the outcome, since a byte
        // that is neither ASCII nor part of the two folding letters fails the match either way.
        std::string_view key(s.data(), s.size());
        if (!buf_.empty()) {
            buf_.append(s.data(), s.size());
            key = buf_;
        }
        target_ = nullptr;
        for (const auto& f : fields_) {
            if (key_matches(key, f.first)) {
                target_ = &f;
                break;
            }
        }
        buf_.clear();
        return true;
    }

    bool on_string_part(sv s, std::size_t, error_code&) {
        if (depth_ == 1 && target_) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_string(sv s, std::size_t, error_code&) {
        if (depth_ == 1 && target_) {
            std::string text = take(s);
            sanitize_utf8(text);
            *target_->second = std::move(text);
        } else if (depth_ == 0) {
            scalar(Value::Kind::string, {});
        }
        return true;
    }

    bool on_number_part(sv s, error_code&) {
        if (depth_ <= 1) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, sv s, error_code&) { return number(s); }
    bool on_uint64(std::uint64_t, sv s, error_code&) { return number(s); }
    bool on_double(double, sv s, error_code&) { return number(s); }
    bool on_bool(bool, error_code&) {
        scalar(Value::Kind::boolean, {});
        return true;
    }
    bool on_null(error_code&) { return true; }  // a null leaves the field as it is

    std::optional<util::Error> error;

private:
    bool number(sv s) {
        if (depth_ <= 1) {
            std::string text = take(s);
            scalar(Value::Kind::number, text);
        }
        return true;
    }
    // A value that is not a string (or null) where one is read: the whole document when it is
    // not an object, or a member that names a field.
    void scalar(Value::Kind kind, std::string_view number_text) {
        if (error) return;
        Value v;
        v.kind = kind;
        v.text = number_text;
        if (depth_ == 0 && kind != Value::Kind::object) {
            error = object_type_error(v, type_name_, nullptr);
        } else if (depth_ == 1 && target_) {
            error = type_error(v, FieldRef{nullptr, target_->first}, "string");
        }
    }

    std::span<const Field> fields_;
    std::string_view type_name_;
    int depth_ = 0;
    const Field* target_ = nullptr;
};

}  // namespace

util::Status read_string_fields(std::string_view text,
                                std::span<const std::pair<std::string_view, std::string*>> fields,
                                std::string_view type_name) {
    if (blank(text)) return util::fail("unexpected end of JSON input");
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    try {
        boost::json::basic_parser<StringFieldsHandler> p(opt, fields, type_name);
        boost::json::error_code ec;
        const std::size_t consumed = p.write_some(false, text.data(), text.size(), ec);
        if (ec) {
            if (ec == boost::json::error::incomplete) return util::fail("unexpected end of JSON input");
            return util::fail(fmt::format("json: invalid input at offset {}: {}", consumed, ec.message()));
        }
        if (!blank(text.substr(consumed)))
            return util::fail(fmt::format("json: invalid character after the value at offset {}", consumed));
        if (p.handler().error) return std::unexpected(std::move(*p.handler().error));
        return {};
    } catch (const std::exception& e) {
        return util::fail(fmt::format("json: {}", e.what()));
    }
}

}  // namespace brimvale::util::json
