#include "http/form.hpp"

#include "http/media_type.hpp"
#include "http/url.hpp"

namespace brimvale::http {

namespace {

// Calls f(name, value) with the raw sides of every non-empty piece.
template <class F>
void for_each_pair(std::string_view text, F&& f) {
    // The callback returns false to end the walk early. The remaining text is advanced before the
    // piece is examined, so skipping an empty piece still makes progress.
    while (!text.empty()) {
        auto amp = text.find('&');
        auto piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (piece.empty()) continue;
        // Only the first "=" separates, so a=b=c is the name a with the value b=c.
        auto eq = piece.find('=');
        if (eq == std::string_view::npos) {
            if (!f(piece, std::string_view())) return;
        } else {
            if (!f(piece.substr(0, eq), piece.substr(eq + 1))) return;
        }
    }
}

bool needs_decoding(std::string_view s) { return s.find_first_of("%+") != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> UrlEncodedForm::value(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return std::string_view(v);
    return std::nullopt;
}

UrlEncodedForm parse_urlencoded(std::string_view text) {
    UrlEncodedForm form;
    for_each_pair(text, [&](std::string_view raw_name, std::string_view raw_value) {
        auto name = percent_decode(raw_name, true);
        auto value = percent_decode(raw_value, true);
        if (!name || !value) {
            ++form.malformed;
        } else {
            form.fields.emplace_back(std::move(*name), std::move(*value));
        }
        return true;
    });
    return form;
}

std::optional<std::string> find_urlencoded(std::string_view text, std::string_view name) {
    std::optional<std::string> found;
    for_each_pair(text, [&](std::string_view raw_name, std::string_view raw_value) {
        // A name without "%" or "+" decodes to itself, so comparing it raw gives the same answer
        // without building a string.
        if (needs_decoding(raw_name)) {
            auto decoded = percent_decode(raw_name, true);
            if (!decoded || *decoded != name) return true;
        } else if (raw_name != name) {
            return true;
        }
        auto value = percent_decode(raw_value, true);
        // For a=%zz&a=2 the lookup of a passes over the first pair and returns 2.
        if (!value) return true;  // a malformed pair does not count; a later one may
        found = std::move(*value);
        return false;
    });
    return found;
}

bool is_urlencoded_form(std::string_view content_type) {
    return is_media_type(content_type, "application/x-www-form-urlencoded");
}

}  // namespace brimvale::http
