#include "util/json_decoder.hpp"

#include <fmt/format.h>

#include <boost/json/basic_parser_impl.hpp>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/json_detail.hpp"
#include "util/json_writer.hpp"

namespace brimvale::util::json {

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
// Bounds (unless `bounded` is false) are checked as they are met.
class MappingHandler : public detail::HandlerBase {
public:
    MappingHandler(std::unique_ptr<Target> root, bool bounded) : root_(std::move(root)), bounded_(bounded) {}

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
        if (++top.count > kMaxMembers && bounded_)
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
    bool on_string(sv s, std::size_t, error_code& ec) { return text_value(Value::Kind::string, s, ec); }
    bool on_number_part(sv s, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = true;
        if (pending_) buf_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t, sv s, error_code& ec) { return text_value(Value::Kind::number, s, ec); }
    bool on_uint64(std::uint64_t, sv s, error_code& ec) { return text_value(Value::Kind::number, s, ec); }
    bool on_double(double, sv s, error_code& ec) { return text_value(Value::Kind::number, s, ec); }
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
        if (++top.count > kMaxItems && bounded_)
            return refuse(ec, fmt::format("json: an array of more than {} items", kMaxItems));
        if (!mapping() || !top.target) return true;
        pending_ = top.target->item();
        if (pending_ && ++list_values_ > kMaxListValues && bounded_)
            return refuse(
                ec, fmt::format("json: more than {} values in the lists of one record", kMaxListValues));
        return true;
    }

    // The last part of a string or number: its whole text goes to the value's target, if it has one.
    bool text_value(Value::Kind kind, sv s, error_code& ec) {
        if (!in_value_ && !begin_value(ec)) return false;
        in_value_ = false;
        if (!pending_) return true;
        Value v;
        v.kind = kind;
        v.text = take(s);
        if (kind == Value::Kind::string) detail::sanitize_utf8(v.text);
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
    bool bounded_ = true;
};

}  // namespace

namespace {

// One text parsed into its targets, handed to the parser in one piece or several.
struct Mapping {
    Mapping(std::unique_ptr<Target> root, bool bounded)
        : parser(detail::parse_options(), std::move(root), bounded) {}

    void write(bool more, std::string_view piece) {
        try {
            consumed += parser.write_some(more, piece.data(), piece.size(), ec);
        } catch (const std::exception& e) {
            fault = fmt::format("json: {}", e.what());
        }
    }

    bool stopped() const { return ec || fault || parser.done() || parser.handler().refused; }

    // How the parse ended: an exception, a bound passed, a syntax error (`cut_short` for a text
    // that ended too soon), or none of these.
    util::Status parsed(std::string_view cut_short) {
        if (fault) return util::fail(std::move(*fault));
        if (auto& refused = parser.handler().refused) return std::unexpected(std::move(*refused));
        if (ec) return std::unexpected(detail::parse_error(ec, consumed, cut_short));
        return {};
    }

    // The first member of the wrong type, if any.
    util::Status mapped() {
        if (auto& error = parser.handler().mapping_error) return std::unexpected(std::move(*error));
        return {};
    }

    boost::json::basic_parser<MappingHandler> parser;
    boost::json::error_code ec;
    std::optional<std::string> fault;  // an exception from the parser or a target
    std::size_t consumed = 0;          // counted from the start of the text
};

}  // namespace

struct Decoder::Impl {
    static constexpr std::size_t kBlock = 64 * 1024;

    explicit Impl(std::unique_ptr<Target> root) : mapping(std::move(root), true) {}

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
        mapping.write(more, piece);
        stopped = mapping.stopped();
    }

    Mapping mapping;
    std::string block;  // the block being gathered (see feed)
    bool blank_so_far = true;
    bool stopped = false;
};

Decoder::Decoder(std::unique_ptr<Target> root) : impl_(std::make_unique<Impl>(std::move(root))) {}

Decoder::~Decoder() = default;

void Decoder::feed(std::string_view piece) {
    if (impl_->stopped || piece.empty()) return;
    impl_->blank_so_far = impl_->blank_so_far && detail::blank(piece);
    impl_->feed(piece);
}

util::Status Decoder::finish() {
    Impl& d = *impl_;
    if (d.blank_so_far) return util::fail("EOF");
    d.end();
    if (auto st = d.mapping.parsed("unexpected EOF"); !st) return st;
    return d.mapping.mapped();
}

namespace {

// A stored record: parsed in one piece, as it is held in one already. A damaged text (a syntax
// error, bytes after the value) is reported as such before any member of the wrong type.
util::Status decode_stored(std::string_view text, std::unique_ptr<Target> root) {
    constexpr std::string_view kCutShort = "unexpected end of JSON input";
    if (detail::blank(text)) return util::fail(std::string(kCutShort));
    Mapping m(std::move(root), false);
    m.write(false, text);
    if (auto st = m.parsed(kCutShort); !st) return st;
    if (auto rest = detail::nothing_after(text, m.consumed); !rest) return rest;
    return m.mapped();
}

}  // namespace

util::Status decode(std::string_view text, std::unique_ptr<Target> root, Source source) {
    if (source == Source::stored) return decode_stored(text, std::move(root));
    Decoder d(std::move(root));
    d.feed(text);
    return d.finish();
}

}  // namespace brimvale::util::json
