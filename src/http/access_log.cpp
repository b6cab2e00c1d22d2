#include "http/access_log.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/string.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <typeinfo>

#include "util/strconv.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace brimvale::http {

namespace {

using boost::beast::iequals;

constexpr std::string_view kTag = "[BRV]";
constexpr std::string_view kReset = "\x1b[0m";

// "type: what" of a std::exception, its type demangled; nullopt for anything else thrown.
std::optional<std::string> described(std::exception_ptr e) {
    try {
        std::rethrow_exception(std::move(e));
    } catch (const std::exception& ex) {
        int status = 0;
        const char* mangled = typeid(ex).name();
        char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
        std::string out = status == 0 && demangled ? demangled : mangled;
        std::free(demangled);
        out += ": ";
        out += ex.what();
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

// Any status outside 200 to 499, so 1xx and malformed values as well as 5xx, gets the last colour.
std::string_view status_colour(int status) {
    if (status >= 200 && status < 300) return "\x1b[97;42m";
    if (status >= 300 && status < 400) return "\x1b[90;47m";
    if (status >= 400 && status < 500) return "\x1b[90;43m";
    return "\x1b[97;41m";
}

std::string_view method_colour(std::string_view method) {
    if (method == "GET") return "\x1b[97;44m";
    if (method == "POST") return "\x1b[97;46m";
    if (method == "PUT") return "\x1b[90;43m";
    if (method == "DELETE") return "\x1b[97;41m";
    if (method == "PATCH") return "\x1b[97;42m";
    if (method == "HEAD") return "\x1b[97;45m";
    if (method == "OPTIONS") return "\x1b[90;47m";
    return kReset;
}

// Width in characters, counting each UTF-8 sequence once.
std::size_t display_width(std::string_view s) {
    std::size_t n = 0;
    // Continuation bytes have the form 10xxxxxx and are skipped, so the µ of "12.3µs" counts as
    // one column although it takes two bytes.
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

void pad_left(std::string& out, std::string_view s, std::size_t width) {
    auto w = display_width(s);
    if (w < width) out.append(width - w, ' ');
    out.append(s);
}

void pad_right(std::string& out, std::string_view s, std::size_t width) {
    out.append(s);
    auto w = display_width(s);
    if (w < width) out.append(width - w, ' ');
}

// Digits of `frac` (a fraction of 10^prec) without trailing zeros, after a point; nothing for 0.
void append_fraction(std::string& out, std::uint64_t frac, int prec) {
    if (frac == 0) return;
    char digits[16];
    // Filled from the last digit backwards so that leading zeros survive: 50 with prec 3 becomes
    // 050, then .05 once the trailing zero is dropped. prec must not exceed the 16 bytes of the
    // buffer.
    for (int i = prec - 1; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + frac % 10);
        frac /= 10;
    }
    int len = prec;
    while (len > 0 && digits[len - 1] == '0') --len;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(len));
}

// Decodes one UTF-8 sequence at s[i]; returns its length (0 when invalid) and the code point.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t min;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if ((c & 0xE0) == 0xC0) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Checked before the loop because b() does not check bounds; a sequence cut off by the end of
    // the text is invalid.
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // min is the smallest code point that needs this length: C0 80 decodes to 0, below 0x80, and
    // is refused as overlong. Surrogates and values past 0x10FFFF are not valid UTF-8 either.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Code points that show nothing or alter the display, among them C1 controls, zero-width and
// direction marks, private use areas and noncharacters. The 0xFFFE mask matches the last two code
// points of every plane, such as 0x1FFFE and 0x1FFFF.
bool invisible(char32_t cp) {
    return (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || cp == 0x61C || (cp >= 0x200B && cp <= 0x200F) ||
           (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
           (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE000 && cp <= 0xF8FF) || (cp & 0xFFFE) == 0xFFFE ||
           cp >= 0xF0000;
}

bool valid_ip(std::string_view s) {
    // make_address would take an IPv6 zone suffix after %, so such text is refused before parsing.
    if (s.empty() || s.find('%') != std::string_view::npos) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(s, ec);
    return !ec;
}

// The left-most entry when all entries are addresses; empty otherwise.
std::string_view leftmost_if_all_valid(std::string_view list) {
    if (list.empty()) return {};
    std::string_view first;
    bool is_first = true;
    for (;;) {
        auto comma = list.find(',');
        auto entry = util::trim(list.substr(0, comma));
        if (!valid_ip(entry)) return {};
        if (is_first) first = entry, is_first = false;
        if (comma == std::string_view::npos) return first;
        list.remove_prefix(comma + 1);
    }
}

}  // namespace

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
    using namespace std::chrono;
    auto ns = elapsed.count();
    bool negative = ns < 0;
    // Negating the smallest 64-bit count would overflow, so one is added before negating and put
    // back in unsigned arithmetic: -5 gives 4, then 5.
    std::uint64_t u = negative ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    // Exactly one minute is left alone; 90.7 seconds drop to 90, printed as 1m30s.
    if (u > 60'000'000'000ULL) u -= u % 1'000'000'000ULL;
    std::string out;
    if (negative) out.push_back('-');
    if (u == 0) return "0s";
    if (u < 1'000) {
        out += std::to_string(u);
        out += "ns";
    } else if (u < 1'000'000) {
        out += std::to_string(u / 1'000);
        append_fraction(out, u % 1'000, 3);
        out += "µs";
    } else if (u < 1'000'000'000) {
        out += std::to_string(u / 1'000'000);
        append_fraction(out, u % 1'000'000, 6);
        out += "ms";
    } else {
        std::uint64_t secs = u / 1'000'000'000;
        std::uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
        if (h > 0) out += std::to_string(h) + "h";
        // Once hours are printed the minutes are too, even at zero: 3605 seconds give 1h0m5s.
        if (h > 0 || m > 0) out += std::to_string(m) + "m";
        out += std::to_string(s);
        append_fraction(out, u % 1'000'000'000, 9);
        out += "s";
    }
    return out;
}

std::string quote_text(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size() + 2);
    out.push_back('"');
    auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
    for (std::size_t i = 0; i < s.size();) {
        // Printable ASCII, nearly every path, is copied a run at a time.
        std::size_t run = i;
        while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            continue;
        }
        char32_t cp = 0;
        auto len = decode_utf8(s, i, cp);
        if (len == 0) {
            // Only the one bad byte is consumed, so decoding resumes at the next: E2 82 41 comes
            // out as \xe2\x82A.
            auto b = static_cast<unsigned char>(s[i]);
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 15]);
            ++i;
            continue;
        }
        if (len == 1) {
            util::append_escaped_ascii(out, static_cast<unsigned char>(s[i]));
        } else if (invisible(cp)) {
            out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<std::uint32_t>(cp))
                               : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
        } else {
            out.append(s.substr(i, len));
        }
        i += len;
    }
    out.push_back('"');
    return out;
}

std::string format_access_line(const AccessRecord& r, bool colour) {
    std::string out;
    out.reserve(128 + r.path.size() + r.query.size());
    out += kTag;
    out += ' ';
    out += util::format_access_log_time(r.local_time);
    out += " | ";
    if (colour) out += status_colour(r.status);
    // Three-digit codes skip snprintf: 204 gives 204 / 100 = 2, 20 % 10 = 0 and 204 % 10 = 4.
    // Other values use %3d, whose longest result for a 32-bit int, 11 characters, fits the buffer.
    if (r.status >= 100 && r.status <= 999) {
        out.push_back(static_cast<char>('0' + r.status / 100));
        out.push_back(static_cast<char>('0' + r.status / 10 % 10));
        out.push_back(static_cast<char>('0' + r.status % 10));
    } else {
        char status[16];
        const int n = std::snprintf(status, sizeof status, "%3d", r.status);
        out.append(status, static_cast<std::size_t>(n));
    }
    if (colour) out += kReset;
    out += " | ";
    pad_left(out, format_elapsed(r.elapsed), 13);
    out += " | ";
    pad_left(out, r.client, 15);
    out += " | ";
    if (colour) out += method_colour(r.method);
    // Padded inside the colour codes, so the coloured block is seven columns wide for short
    // methods too; the codes themselves stay out of the width count.
    pad_right(out, r.method, 7);
    if (colour) out += kReset;
    out += ' ';
    if (r.query.empty()) {
        out += quote_text(r.path);
    } else {
        std::string full;
        full.reserve(r.path.size() + 1 + r.query.size());
        full.append(r.path).append("?").append(r.query);
        out += quote_text(full);
    }
    out += '\n';
    if (r.errors) {
        int i = 0;
        for (const auto& e : *r.errors) out += fmt::format("Error #{:02d}: {}\n", ++i, e);
    }
    return out;
}

std::string client_address(const bhttp::fields& headers, std::string_view peer) {
    // An absent header reads as an empty view, which fails the test and falls through. The result
    // is copied because the view points into the headers.
    if (auto ip = leftmost_if_all_valid(headers["X-Forwarded-For"]); !ip.empty()) return std::string(ip);
    if (auto ip = leftmost_if_all_valid(headers["X-Real-IP"]); !ip.empty()) return std::string(ip);
    return std::string(peer);
}

std::string format_fault_report(const std::tm& local_time, const bhttp::request_header<>& request,
                                std::string_view fault) {
    std::string out;
    out += kTag;
    out += ' ';
    out += util::format_access_log_time(local_time);
    out += " recovered from an internal fault:\n";
    out += request.method_string();
    out += ' ';
    out += request.target();
    out += request.version() == 10 ? " HTTP/1.0\n" : " HTTP/1.1\n";
    for (const auto& f : request) {
        auto name = f.name_string();
        out += name;
        out += ": ";
        // Header names are case-insensitive, so an exact comparison would let "cookie" through
        // with its value in the report.
        if (iequals(name, "Authorization") || iequals(name, "Cookie") || iequals(name, "X-session")) {
            out += '*';
        } else {
            out += f.value();
        }
        out += '\n';
    }
    out += '\n';
    out += fault;
    out += "\n\n";
    return out;
}

std::string describe_exception(std::exception_ptr e) {
    return described(std::move(e)).value_or("unknown exception");
}

std::string format_ended_by_fault(const std::tm& local_time, std::string_view what, std::exception_ptr e) {
    const std::string time = util::format_access_log_time(local_time);
    auto fault = described(std::move(e));
    if (!fault) return fmt::format("{} {} {} ended by an unknown fault\n", kTag, time, what);
    return fmt::format("{} {} {} ended by a fault: {}\n", kTag, time, what, *fault);
}

std::tm local_now() {
    thread_local std::time_t cached_second = -1;
    thread_local std::tm cached{};
    std::time_t now = std::time(nullptr);
    // The conversion is redone only when the second changes. Each thread has its own pair of
    // values, so no lock is needed, and the initial -1 makes the first call fill them.
    if (now != cached_second) {
        localtime_r(&now, &cached);
        cached_second = now;
    }
    return cached;
}

bool colour_terminal(bool is_terminal) {
    if (!is_terminal) return false;
    const char* term = std::getenv("TERM");
    // An unset TERM does not turn colours off.
    return !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace brimvale::http
