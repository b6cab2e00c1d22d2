#include "util/json_parser.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <iterator>

#include "util/json_detail.hpp"

namespace brimvale::util::json {

namespace detail {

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

util::Error parse_error(const boost::json::error_code& ec, std::size_t consumed, std::string_view cut_short,
                        std::source_location where) {
    if (ec == boost::json::error::incomplete) return util::Error(std::string(cut_short), where);
    return util::Error(fmt::format("json: invalid input at offset {}: {}", consumed, ec.message()), where);
}

util::Status nothing_after(std::string_view text, std::size_t consumed, std::source_location where) {
    if (blank(text.substr(consumed))) return {};
    return util::fail(fmt::format("json: invalid character after the value at offset {}", consumed), where);
}

}  // namespace detail

namespace {

class DomHandler : public detail::HandlerBase {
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
        detail::sanitize_utf8(v.text);
        return attach(std::move(v));
    }
    bool on_key_part(sv s, std::size_t, error_code&) {
        buf_.append(s.data(), s.size());
        return true;
    }
    bool on_key(sv s, std::size_t, error_code&) {
        std::string key = take(s);
        detail::sanitize_utf8(key);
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

}  // namespace

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

std::string_view kind_name(Value::Kind k) noexcept {
    // In the order of Value::Kind.
    static constexpr std::string_view kNames[] = {"null", "bool", "number", "string", "array", "object"};
    static_assert(std::size(kNames) == static_cast<std::size_t>(Value::Kind::object) + 1);
    const auto i = static_cast<std::size_t>(k);
    return i < std::size(kNames) ? kNames[i] : "value";
}

namespace {

// Parses the value at the start of `body`; `consumed` gets the number of bytes it took.
util::Result<Value> parse_value(std::string_view body, std::size_t& consumed) {
    try {
        boost::json::basic_parser<DomHandler> p(detail::parse_options());
        boost::json::error_code ec;
        consumed = p.write_some(false, body.data(), body.size(), ec);
        if (ec) return std::unexpected(detail::parse_error(ec, consumed, "unexpected EOF"));
        return std::move(p.handler().root);
    } catch (const std::exception& e) {
        return util::fail(fmt::format("json: {}", e.what()));
    }
}

}  // namespace

util::Result<Value> parse(std::string_view body) {
    if (detail::blank(body)) return util::fail("EOF");
    std::size_t consumed = 0;
    return parse_value(body, consumed);
}

util::Result<Value> parse_exact(std::string_view text) {
    if (detail::blank(text)) return util::fail("unexpected end of JSON input");
    std::size_t consumed = 0;
    auto v = parse_value(text, consumed);
    if (!v) {
        if (v.error().message() == "unexpected EOF") return util::fail("unexpected end of JSON input");
        return v;
    }
    if (auto rest = detail::nothing_after(text, consumed); !rest)
        return std::unexpected(std::move(rest).error());
    return v;
}

}  // namespace brimvale::util::json
