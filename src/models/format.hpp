#pragma once
// "%+v" renderings for log lines, derived from member tables (util/members.hpp): "{Id:w1 TypeId:1
// ...}" with every member in table order, "&{...}" for a record shown by pointer. Absent lists
// print "[]", byte strings their byte values "[97 98]", absent times "<nil>". `Out` is a
// std::string or a util::LogLine (a log line that keeps a long text once, as it is).

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/logging.hpp"
#include "util/members.hpp"
#include "util/time.hpp"

namespace brimvale::models {
template <class Out, util::Tabled Record>
void append_plus_v(Out& out, const Record& v);
}  // namespace brimvale::models

namespace brimvale::models::plus_v {

// A float32 as the rendering prints it: shortest digits, in exponent form from 1e+06 and below
// 1e-04; "NaN", "+Inf", "-Inf".
std::string float_text(float v);

inline void append_byte_values(std::string& out, std::string_view bytes) {
    util::append_byte_values(out, bytes);
}
inline void append_byte_values(util::LogLine& out, std::string_view bytes) { out.append_byte_values(bytes); }

// How a value of one type (or codec tag) is shown. A type without a specialisation is a record
// with a member table of its own.
template <class T>
struct Show {
    template <class Out>
    static void append(Out& out, const T& v) {
        models::append_plus_v(out, v);
    }
};

template <>
struct Show<std::string> {
    template <class Out>
    static void append(Out& out, const std::string& v) {
        out += v;
    }
};

template <>
struct Show<std::int64_t> {
    template <class Out>
    static void append(Out& out, std::int64_t v) {
        char digits[24];
        out += std::string_view(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
};

template <>
struct Show<float> {
    template <class Out>
    static void append(Out& out, float v) {
        out += float_text(v);
    }
};

template <>
struct Show<util::Time> {
    template <class Out>
    static void append(Out& out, const util::Time& v) {
        out += util::format_go(v);
    }
};

template <>
struct Show<std::optional<util::Time>> {
    template <class Out>
    static void append(Out& out, const std::optional<util::Time>& v) {
        if (v)
            Show<util::Time>::append(out, *v);
        else
            out += "<nil>";
    }
};

// A list shows its items separated by blanks; an absent list is an empty one.
template <class T>
struct Show<std::vector<T>> {
    template <class Out>
    static void append(Out& out, const std::vector<T>& v) {
        out += '[';
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i > 0) out += ' ';
            Show<T>::append(out, v[i]);
        }
        out += ']';
    }
};

template <class T>
struct Show<std::optional<std::vector<T>>> {
    template <class Out>
    static void append(Out& out, const std::optional<std::vector<T>>& v) {
        if (v)
            Show<std::vector<T>>::append(out, *v);
        else
            out += "[]";
    }
};

template <>
struct Show<util::ByteStrings> {
    template <class Out>
    static void append(Out& out, const std::optional<std::vector<std::string>>& v) {
        out += '[';
        if (v) {
            for (std::size_t i = 0; i < v->size(); ++i) {
                if (i > 0) out += ' ';
                out += '[';
                append_byte_values(out, (*v)[i]);
                out += ']';
            }
        }
        out += ']';
    }
};

}  // namespace brimvale::models::plus_v

namespace brimvale::models {

// The record's rendering appended to `out`, piece by piece: a chain of operator+ would build and
// free a temporary for every piece.
template <class Out, class Record, class... Ms>
void append_members_plus_v(Out& out, const Record& r, const util::Members<Record, Ms...>& table) {
    if constexpr (std::is_same_v<Out, std::string>) {
        // The texts' sizes up front: a long one is copied into the rendering once, not again as
        // it grows. (A log line keeps long texts apart and needs no room for them.)
        std::size_t room = 256;
        table.for_each([&](const auto& m) {
            if constexpr (std::is_same_v<typename std::decay_t<decltype(m)>::codec, std::string>)
                room += m.of(r).size();
        });
        out.reserve(out.size() + room);
    }
    if (table.names.by_pointer) out += '&';
    out += '{';
    bool first = true;
    table.for_each([&](const auto& m) {
        if (!first) out += ' ';
        first = false;
        out += m.names.name;
        out += ':';
        plus_v::Show<typename std::decay_t<decltype(m)>::codec>::append(out, m.of(r));
    });
    out += '}';
}

// The rendering of a record with a member table, appended to `out`, or as a text of its own.
template <class Out, util::Tabled Record>
void append_plus_v(Out& out, const Record& v) {
    append_members_plus_v(out, v, util::members_of<Record>());
}

template <util::Tabled Record>
std::string format_plus_v(const Record& v) {
    std::string out;
    append_plus_v(out, v);
    return out;
}

}  // namespace brimvale::models
