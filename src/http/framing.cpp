#include "http/framing.hpp"

#include <boost/beast/core/string.hpp>
#include <charconv>
#include <cstdint>
#include <optional>

#include "http/url.hpp"
#include "util/text.hpp"

namespace brimvale::http {

namespace {

using boost::beast::iequals;

// Calls `f` with each comma-separated element, trimmed. Stops early when `f` returns false.
template <class F>
bool for_each_element(std::string_view list, F&& f) {
    for (;;) {
        auto comma = list.find(',');
        auto element = util::trim(list.substr(0, comma));
        if (!f(element)) return false;
        if (comma == std::string_view::npos) return true;
        list.remove_prefix(comma + 1);
    }
}

constexpr FramingVerdict bad(std::string_view reason) { return {Framing::bad_request, reason}; }

}  // namespace

FramingVerdict check_framing(unsigned version, const bhttp::fields& fields) {
    bool has_te = false;
    bool has_cl = false;
    for (const auto& f : fields) {
        if (f.name() == bhttp::field::transfer_encoding) has_te = true;
        if (f.name() == bhttp::field::content_length) has_cl = true;
    }
    if (!has_te && !has_cl) return {};
    if (has_te && version < 11) return bad("Transfer-Encoding in HTTP/1.0");
    if (has_te && has_cl) return bad("Transfer-Encoding together with Content-Length");

    if (has_cl) {
        // Repeated lengths are tolerated only when they all agree, and each must be plain digits:
        // signs, blanks inside and hexadecimal are where two parsers start to disagree.
        std::optional<std::uint64_t> length;
        for (const auto& f : fields) {
            if (f.name() != bhttp::field::content_length) continue;
            bool ok = for_each_element(f.value(), [&](std::string_view element) {
                if (element.empty()) return false;
                for (char c : element)
                    if (c < '0' || c > '9') return false;
                std::uint64_t v = 0;
                auto [end, ec] = std::from_chars(element.data(), element.data() + element.size(), v);
                if (ec != std::errc() || end != element.data() + element.size()) return false;
                if (length && *length != v) return false;
                length = v;
                return true;
            });
            if (!ok) return bad("invalid or conflicting Content-Length");
        }
        return {};
    }

    // Transfer-Encoding: the codings of every header in order form one list.
    bool malformed = false;
    bool unknown = false;
    int chunked = 0;
    bool last_chunked = false;
    for (const auto& f : fields) {
        if (f.name() != bhttp::field::transfer_encoding) continue;
        for_each_element(f.value(), [&](std::string_view coding) {
            // A coding with parameters or an empty element is refused rather than interpreted:
            // the parser's own reading of such lists differs from ours.
            if (coding.empty()) {
                malformed = true;
                return false;
            }
            for (char c : coding) {
                if (!is_tchar(c)) {
                    malformed = true;
                    return false;
                }
            }
            last_chunked = iequals(coding, "chunked");
            if (last_chunked) {
                ++chunked;
            } else if (!iequals(coding, "gzip") && !iequals(coding, "deflate") &&
                       !iequals(coding, "compress") && !iequals(coding, "identity")) {
                unknown = true;
            }
            return true;
        });
        if (malformed) break;
    }
    if (malformed) return bad("malformed Transfer-Encoding");
    if (unknown) return {Framing::not_implemented, "unknown transfer coding"};
    if (chunked > 1) return bad("chunked applied more than once");
    if (!last_chunked) return bad("Transfer-Encoding not ending in chunked");
    return {};
}

}  // namespace brimvale::http
