#pragma once
// What the JSON writer, parser and decoder share inside util/: the UTF-8 rules, the parser's
// options and the base of its event handlers. Not for code outside the three.

#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string_view.hpp>
#include <cstddef>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.hpp"

namespace brimvale::util::json::detail {

// Deeper documents fail to parse; no record of ours nests beyond a few levels.
inline constexpr std::size_t kMaxDepth = 64;

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the byte there does not start one.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept {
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

// Replaces each byte that is not part of valid UTF-8 by U+FFFD, as strings are decoded leniently.
void sanitize_utf8(std::string& s);

// The failure of a parse that stopped after `consumed` bytes with `ec`; `cut_short` is what a text
// that ended too soon reads.
util::Error parse_error(const boost::json::error_code& ec, std::size_t consumed, std::string_view cut_short,
                        std::source_location where = std::source_location::current());
// A whole text's value ended after `consumed` bytes: only blanks may follow it.
util::Status nothing_after(std::string_view text, std::size_t consumed,
                           std::source_location where = std::source_location::current());

// Nothing but JSON whitespace.
inline bool blank(std::string_view s) noexcept {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

// How every text is parsed: up to kMaxDepth levels, and invalid UTF-8 let through (to be replaced
// by U+FFFD) rather than failing the text.
inline boost::json::parse_options parse_options() {
    boost::json::parse_options opt;
    opt.max_depth = kMaxDepth;
    opt.allow_invalid_utf8 = true;
    return opt;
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

}  // namespace brimvale::util::json::detail
