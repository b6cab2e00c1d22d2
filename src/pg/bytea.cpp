// bytea in PostgreSQL's text forms. Images of hundreds of kilobytes pass through here on every
// facial request, so these work table-driven on whole buffers and allocate once per value.

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <new>

#include "pg/pg.hpp"

namespace brimvale::pg {

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Maps a character to its digit value, in either letter case: '7' to 7, 'b' and 'B' to 11.
// Everything else maps to 0xFF. Digit values have the upper four bits clear, which is what
// append_hex relies on to tell the two apart.
constexpr std::array<std::uint8_t, 256> make_hex_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = 0xFF;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::uint8_t>(i);
    for (int i = 0; i < 6; ++i) {
        t['a' + i] = static_cast<std::uint8_t>(10 + i);
        t['A' + i] = static_cast<std::uint8_t>(10 + i);
    }
    return t;
}
constexpr auto hex_value = make_hex_table();

// Appends the bytes that `hex` spells; false on an odd length or a non-hex character.
bool append_hex(std::string_view hex, std::string& out) {
    // Refused before `out` is touched.
    if (hex.size() % 2 != 0) return false;
    const std::size_t base = out.size();
    // Gathers the bits of every looked-up value, so the loop needs no branch per digit and
    // validity is tested once at the end. For "4g" the values are 4 and 0xFF, which set the upper
    // bits.
    std::uint8_t bad = 0;
    // Written straight into the grown text, without zeroing megabytes of it first.
    out.resize_and_overwrite(base + hex.size() / 2, [&](char* buf, std::size_t size) {
        // The text already in `out` is kept in front; new bytes start behind it.
        auto* dst = reinterpret_cast<unsigned char*>(buf + base);
        const auto* src = reinterpret_cast<const unsigned char*>(hex.data());
        for (std::size_t i = 0, n = hex.size() / 2; i < n; ++i) {
            std::uint8_t hi = hex_value[src[2 * i]];
            std::uint8_t lo = hex_value[src[2 * i + 1]];
            bad |= hi | lo;
            dst[i] = static_cast<unsigned char>((hi << 4) | (lo & 0x0F));
        }
        // The returned length becomes the size of the string. Returning `base` on a bad digit cuts
        // the new bytes off, so a failed call leaves `out` with its former content.
        return (bad & 0xF0) ? base : size;
    });
    return (bad & 0xF0) == 0;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The escape output form: printable bytes as they are, "\\" for a backslash, "\ooo" otherwise.
util::Status append_escaped(std::string_view text, std::string& out) {
    // Unescaping never makes the text longer, so this is enough room.
    out.reserve(out.size() + text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Runs without a backslash are found with memchr and copied in one piece.
        const char* slash = static_cast<const char*>(std::memchr(text.data() + i, '\\', text.size() - i));
        std::size_t stop = slash ? static_cast<std::size_t>(slash - text.data()) : text.size();
        out.append(text.data() + i, stop - i);
        i = stop;
        if (i == text.size()) break;
        if (i + 1 < text.size() && text[i + 1] == '\\') {
            out.push_back('\\');
            i += 2;
        } else if (i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' && is_octal(text[i + 2]) &&
                   is_octal(text[i + 3])) {
            // The first digit stops at 3 because \377 is 255, the largest byte. For \101 the parts
            // are 64, 0 and 1, which make 65, the letter A.
            out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) |
                                            (text[i + 3] - '0')));
            i += 4;
        } else {
            // What was decoded up to here stays in `out`; the callers discard it on failure.
            return util::fail(fmt::format("invalid bytea value: bad escape sequence at offset {}", i));
        }
    }
    return {};
}

// The prefix decides the form. The two cannot be confused, because a backslash in the escape form
// is followed by another backslash or a digit, not by "x".
util::Status append_bytea(std::string_view text, std::string& out) {
    if (text.size() >= 2 && text[0] == '\\' && text[1] == 'x') {
        if (!append_hex(text.substr(2), out)) {
            // The prefix has two characters, so the whole text is odd exactly when its digits are.
            // append_hex fails for only two reasons, and an even length leaves the bad digit.
            return util::fail(text.size() % 2 != 0 ? "invalid bytea value: odd number of hexadecimal digits"
                                                   : "invalid bytea value: invalid hexadecimal digit");
        }
        return {};
    }
    return append_escaped(text, out);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::unexpected<util::Error> malformed(std::string_view what, std::size_t at) {
    return util::fail(fmt::format("malformed bytea array: {} at offset {}", what, at));
}

}  // namespace

namespace {
// Network byte order, whatever the host's: 20 is written as 00 00 00 14. There must be room for
// four bytes at `at`.
void put32(char* at, std::uint32_t v) {
    at[0] = static_cast<char>(v >> 24);
    at[1] = static_cast<char>(v >> 16);
    at[2] = static_cast<char>(v >> 8);
    at[3] = static_cast<char>(v);
}
}  // namespace

ByteaArrayWriter::ByteaArrayWriter(std::size_t count, std::uint64_t bytes) : count_(count) {
    constexpr std::uint32_t bytea_oid = 17;
    // An empty array has no dimension, so the element count and lower bound are left out, which
    // makes 12 bytes instead of 20.
    const std::uint64_t header = count == 0 ? 12 : 20;
    capacity_ = static_cast<std::size_t>(size_for(count, bytes));
    // Not value-initialised: pages are touched only as the elements are written.
    buffer_.reset(new (std::nothrow) char[capacity_]);
    // A failed allocation does not throw; the buffer stays null and each later add returns null.
    if (!buffer_) return;
    char* p = buffer_.get();
    put32(p, count == 0 ? 0 : 1);  // dimensions
    put32(p + 4, 0);               // no NULL elements
    put32(p + 8, bytea_oid);
    if (count != 0) {
        put32(p + 12, static_cast<std::uint32_t>(count));
        put32(p + 16, 1);  // lower bound
    }
    used_ = static_cast<std::size_t>(header);
}

// Writes the length of the next element and returns the place for its bytes, which the caller must
// fill completely since the buffer starts uninitialised. Null means no buffer, all announced
// elements added, or too little room, and then nothing changes.
char* ByteaArrayWriter::add(std::size_t size) {
    // The test for four free bytes comes first, so the later subtraction of 4 cannot wrap. With 7
    // bytes left, a size of 3 just fits.
    if (!buffer_ || added_ == count_ || capacity_ - used_ < 4 || size > capacity_ - used_ - 4) return nullptr;
    put32(buffer_.get() + used_, static_cast<std::uint32_t>(size));
    char* at = buffer_.get() + used_ + 4;
    used_ += 4 + size;
    ++added_;
    return at;
}

// Builds the same layout as ByteaArrayWriter from elements already in memory.
// decode_bytea_array_binary reads it back.
std::string encode_bytea_array_binary(const std::vector<std::string>& elements) {
    auto put32 = [](std::string& out, std::uint32_t v) {
        const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                           static_cast<char>(v)};
        out.append(b, 4);
    };
    constexpr std::uint32_t bytea_oid = 17;
    // 20 for the full header, then four bytes of length before each element: "ab" and "" make 20 +
    // 6 + 4 = 30. For an empty list this reserves more than the 12 bytes used.
    std::size_t total = 20;
    for (const auto& e : elements) total += 4 + e.size();
    std::string out;
    out.reserve(total);
    put32(out, elements.empty() ? 0 : 1);  // dimensions
    put32(out, 0);                         // no NULL elements
    put32(out, bytea_oid);
    if (!elements.empty()) {
        put32(out, static_cast<std::uint32_t>(elements.size()));
        put32(out, 1);  // lower bound
    }
    for (const auto& e : elements) {
        put32(out, static_cast<std::uint32_t>(e.size()));
        out.append(e);
    }
    return out;
}

std::string encode_bytea_array(const std::vector<std::string>& elements) {
    if (elements.empty()) return "{}";
    // Two braces and one comma fewer than there are elements: three characters for two elements.
    std::size_t size = 1 + elements.size();  // braces and separators
    // Five characters surround the digits: the opening quote, two backslashes, the "x" and the
    // closing quote. Each byte adds two digits, so "ab" takes 9.
    for (const auto& e : elements) size += 5 + 2 * e.size();
    std::string out;
    // The code below writes through a raw pointer and must fill exactly this size; a change to the
    // format has to change the sum above as well.
    out.resize(size);
    char* p = out.data();
    *p++ = '{';
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k != 0) *p++ = ',';
        // The backslash is doubled because the array syntax removes one level of escaping inside
        // quotes, which leaves the \x that starts a hex value.
        std::memcpy(p, "\"\\\\x", 4);
        p += 4;
        for (unsigned char c : elements[k]) {
            *p++ = hex_digits[c >> 4];
            *p++ = hex_digits[c & 0x0F];
        }
        *p++ = '"';
    }
    *p++ = '}';
    return out;
}

util::Result<std::string> decode_bytea(std::string_view text) {
    std::string out;
    auto ok = append_bytea(text, out);
    if (!ok) return util::fail(std::move(ok).error());
    return out;
}

namespace {

// An array literal being read: the text and the offset reached.
struct ArrayText {
    // Only a view: the text must outlive the reader.
    std::string_view s;
    std::size_t i = 0;

    bool at_end() const noexcept { return i >= s.size(); }
    void skip_space() noexcept {
        while (i < s.size() && is_space(s[i])) ++i;
    }
};

// Up to and past the opening brace, over blanks and a bounds prefix.
util::Status open_array(ArrayText& t) {
    const std::string_view s = t.s;
    t.skip_space();
    // Non-default bounds come with a "[lo:hi]=" prefix; the order of the elements is all we keep.
    if (!t.at_end() && s[t.i] == '[') {
        // In "[0:1]={...}" the bracket closes at 4 and the "=" stands at 5. The bounds themselves
        // are not checked, and a second bracket right after the first means a second dimension.
        auto close = s.find(']', t.i);
        if (close == std::string_view::npos) return malformed("unterminated dimension", t.i);
        t.i = close + 1;
        if (!t.at_end() && s[t.i] == '[') return malformed("multi-dimensional array", t.i);
        if (t.at_end() || s[t.i] != '=') return malformed("expected \"=\" after dimensions", t.i);
        ++t.i;
        t.skip_space();
    }
    if (t.at_end() || s[t.i] != '{') return malformed("expected \"{\"", t.i);
    ++t.i;
    return {};
}

// A double-quoted element, from its opening quote; `raw` is scratch room for its unescaped text.
util::Status read_quoted_element(ArrayText& t, std::string& raw, std::string& element) {
    const std::string_view s = t.s;
    const std::size_t n = s.size();
    const std::size_t start = t.i;
    std::size_t i = t.i + 1;
    // Hex elements as the server writes them, "\\x...": decode straight from the input.
    auto quote = s.find('"', i);
    // The first quote is surely the closing one only if no backslash lies before it, apart from
    // the two of the prefix; the search therefore starts at offset 2. Anything else takes the
    // general path below.
    if (quote != std::string_view::npos && s.compare(i, 3, "\\\\x") == 0 &&
        s.substr(i, quote - i).find('\\', 2) == std::string_view::npos) {
        if (!append_hex(s.substr(i + 3, quote - i - 3), element)) {
            return malformed("invalid hexadecimal element", start);
        }
        t.i = quote + 1;
        return {};
    }
    // The general path undoes two levels: first the array's escapes into `raw`, then the bytea
    // form. A quoted element with two backslashes and 101 becomes \101 in `raw` and then the byte
    // 65.
    raw.clear();
    bool closed = false;
    while (i < n) {
        char c = s[i++];
        if (c == '\\') {
            // A backslash as the last character escapes nothing; leaving the loop here reports the
            // element as unterminated.
            if (i >= n) break;
            raw.push_back(s[i++]);
        } else if (c == '"') {
            closed = true;
            break;
        } else {
            raw.push_back(c);
        }
    }
    t.i = i;
    if (!closed) return malformed("unterminated quoted element", start);
    auto ok = append_bytea(raw, element);
    if (!ok) return malformed(ok.error().message(), start);
    return {};
}

// An element without quotes, up to the next "," or "}": blanks around it do not count, and an
// unescaped NULL (any letter case) is the null element, which stays empty.
util::Status read_bare_element(ArrayText& t, std::string& raw, std::string& element) {
    const std::string_view s = t.s;
    const std::size_t n = s.size();
    const std::size_t start = t.i;
    std::size_t i = t.i;
    raw.clear();
    bool escaped = false;
    std::size_t keep = 0;  // length up to the last escaped or non-blank character
    while (i < n && s[i] != ',' && s[i] != '}') {
        char c = s[i++];
        if (c == '"' || c == '{') return malformed("unexpected character in element", i - 1);
        if (c == '\\') {
            if (i >= n) return malformed("unexpected end", i);
            raw.push_back(s[i++]);
            escaped = true;
            // An escaped character counts even when it is a blank, so the trimming below does not
            // remove it.
            keep = raw.size();
        } else {
            raw.push_back(c);
            if (!is_space(c)) keep = raw.size();
        }
    }
    t.i = i;
    // Drops trailing blanks only; the caller has skipped the leading ones, and blanks inside stay.
    // "a b " becomes "a b".
    raw.resize(keep);
    // Also catches a comma with nothing after it, as in "{a,}".
    if (raw.empty()) return malformed("empty element", start);
    // Setting bit 0x20 folds the letters to lower case. One escaped character is enough to make
    // the word ordinary text, and a quoted "NULL" does not come through here.
    bool is_null = !escaped && raw.size() == 4 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'u' &&
                   (raw[2] | 0x20) == 'l' && (raw[3] | 0x20) == 'l';
    if (!is_null) {
        auto ok = append_bytea(raw, element);
        if (!ok) return malformed(ok.error().message(), start);
    }
    return {};
}

}  // namespace

util::Result<std::vector<std::string>> decode_bytea_array(std::string_view s) {
    ArrayText t{s, 0};
    if (auto st = open_array(t); !st) return util::fail(std::move(st).error());

    std::vector<std::string> out;
    t.skip_space();
    // The empty array is settled before the loop, which insists on an element after the brace and
    // after each comma.
    if (!t.at_end() && s[t.i] == '}') {
        ++t.i;
    } else {
        // One scratch string serves all the elements, so its memory is reused.
        std::string raw;
        for (;;) {
            t.skip_space();
            if (t.at_end()) return malformed("unexpected end", t.i);
            if (s[t.i] == '{') return malformed("multi-dimensional array", t.i);
            // Added before it is read, so a null element keeps its place as an empty string. The
            // reference holds only until the next emplace_back, which comes after this element is
            // finished.
            std::string& element = out.emplace_back();
            auto st =
                s[t.i] == '"' ? read_quoted_element(t, raw, element) : read_bare_element(t, raw, element);
            if (!st) return util::fail(std::move(st).error());
            t.skip_space();
            if (t.at_end()) return malformed("unexpected end", t.i);
            if (s[t.i] == ',') {
                ++t.i;
                continue;
            }
            if (s[t.i] == '}') {
                ++t.i;
                break;
            }
            return malformed("expected \",\" or \"}\"", t.i);
        }
    }
    t.skip_space();
    // Only blanks may follow the closing brace; other text fails the whole value, though its
    // elements were read.
    if (!t.at_end()) return malformed("unexpected text after the array", t.i);
    return out;
}

}  // namespace brimvale::pg
