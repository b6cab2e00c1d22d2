/*
 * Renders watchlist records as one line of text, appended straight to the sink the caller
 * supplies. A watchlist's rendering nests that of its entries through the same overloaded
 * template, so one call walks the whole record. Floats and byte strings take a detour through a
 * scratch string, because their helpers append to a std::string and not to a general sink. The
 * format_plus_v functions wrap the templates for callers that want a string of their own.
 */
#include <charconv>
#include <cmath>
#include <string>

#include "models/json.hpp"
#include "util/json.hpp"
#include "util/logging.hpp"

namespace brimvale::models {

namespace {

// Shortest digits of the float; the exponent form from 1e+06 up and below 1e-04, as log
// renderings print numbers.
void append_float(std::string& out, float v) {
    // NaN and the infinities have no decimal digits, so they are spelled out before any digits are
    // asked for.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // The digits are the shortest for a float, not a double. 0.0001 (exponent -4) and 999999
    // (exponent 5) stay fixed; 1000000 (exponent 6) takes the exponent form.
    const util::json::FloatDigits d = util::json::shortest_digits(v);
    if (d.exp >= -4 && d.exp < 6)
        util::json::append_fixed(out, d);
    else
        util::json::append_exponent(out, d);
}

void append_bytes(std::string& out, const std::string& bytes) {
    // A byte takes at most three digits and a blank, and the brackets take two: 2 bytes reserve 10
    // characters.
    out.reserve(out.size() + bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        // Without the step through unsigned char, a byte 0xFF would print as a huge number where
        // char is signed, instead of 255. Four characters hold any byte value, so to_chars cannot
        // run out of room.
        const auto end = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(
                                                                             static_cast<unsigned char>(bytes[i])))
                             .ptr;
        out.append(digits, end);
    }
    out.push_back(']');
}

}  // namespace

// Appended piece by piece: a chain of operator+ builds and frees a temporary for every piece.
template <class Out>
void append_plus_v(Out& out, const WatchlistEntry& v) {
    out += "{Id:";
    out += v.Id;
    out += " WatchlistId:";
    out += v.WatchlistId;
    out += " Description:";
    out += v.Description;
    out += " Entry:[";
    // An absent list and an empty one both print as "Entry:[]".
    if (v.Entry) {
        std::string bytes;
        for (std::size_t i = 0; i < v.Entry->size(); ++i) {
            if (i > 0) out += ' ';
            bytes.clear();
            append_bytes(bytes, (*v.Entry)[i]);
            out += bytes;
        }
    }
    out += "] SubentryQty:";
    out += std::to_string(v.SubentryQty);
    out += " ExpireDate:";
    out += v.ExpireDate ? util::format_go(*v.ExpireDate) : std::string("<nil>");
    out += " UpdatedAt:";
    out += util::format_go(v.UpdatedAt);
    out += '}';
}

template <class Out>
void append_plus_v(Out& out, const Watchlist& v) {
    // The texts' sizes up front: a long one is copied into the line once, not again as it grows.
    out.reserve(256 + v.Id.size() + v.RealmId.size() + v.Name.size() + v.Description.size() +
                v.Action.size());
    out += "{Id:";
    out += v.Id;
    out += " TypeId:";
    out += std::to_string(v.TypeId);
    out += " RealmId:";
    out += v.RealmId;
    out += " Name:";
    out += v.Name;
    out += " Description:";
    out += v.Description;
    out += " Threshold:";
    // append_float needs a std::string, while `out` may be a LogLine.
    std::string threshold;
    append_float(threshold, v.Threshold);
    out += threshold;
    out += " Action:";
    out += v.Action;
    out += " UpdatedAt:";
    out += util::format_go(v.UpdatedAt);
    out += " Protected:";
    out += std::to_string(v.Protected);
    out += " TTLDays:";
    out += std::to_string(v.TTLDays);
    out += " Entries:[";
    if (v.Entries) {
        for (std::size_t i = 0; i < v.Entries->size(); ++i) {
            if (i > 0) out += ' ';
            append_plus_v(out, (*v.Entries)[i]);
        }
    }
    out += "]}";
}

template <class Out>
void append_plus_v(Out& out, const MissAction& v) {
    out += "&{RealmId:";
    out += v.RealmId;
    out += " TypeId:";
    out += std::to_string(v.TypeId);
    out += " Action:";
    out += v.Action;
    out += " UpdatedAt:";
    out += util::format_go(v.UpdatedAt);
    out += '}';
}

// The header only declares the templates, so another sink type links only once it has its own
// lines here.
template void append_plus_v(std::string&, const WatchlistEntry&);
template void append_plus_v(util::LogLine&, const WatchlistEntry&);
template void append_plus_v(std::string&, const Watchlist&);
template void append_plus_v(util::LogLine&, const Watchlist&);
template void append_plus_v(std::string&, const MissAction&);
template void append_plus_v(util::LogLine&, const MissAction&);

std::string format_plus_v(const WatchlistEntry& v) {
    std::string out;
    out.reserve(256);
    append_plus_v(out, v);
    return out;
}

std::string format_plus_v(const Watchlist& v) {
    std::string out;
    // No reserve here: the template sizes the string itself.
    append_plus_v(out, v);
    return out;
}

std::string format_plus_v(const MissAction& v) {
    std::string out;
    append_plus_v(out, v);
    return out;
}

}  // namespace brimvale::models
