// Request bodies through the JSON reader and the record readers of the handlers.
// fuzz-sources: src/util/json_writer.cpp src/util/json_parser.cpp src/util/json_decoder.cpp
// fuzz-sources: src/util/time.cpp src/util/error.cpp src/util/strconv.cpp
// fuzz-sources: src/models/json.cpp src/models/format.cpp src/service/adapter.cpp src/util/logging.cpp
// fuzz-sources: src/util/budget.cpp src/util/fair_share.cpp
// fuzz-libs: -lfmt -lboost_json
//
// Input: a request body. Checked:
// - an accepted document, written back out, reads back as the same document (kinds, number
//   texts, strings, member order), and then also as a whole text (parse_exact);
// - parse_exact accepts only what parse accepts, with the same result;
// - every record a body decodes into (watchlist, miss action, both adapters) writes out as JSON
//   that decodes into a record writing out the same text: nothing read is lost or changed on the
//   way back, and nothing read makes the writer fail;
// - a body the document parser refuses is refused by the record readers in its words (bounds
//   aside);
// - a body fed to the record readers in pieces, as it comes off a socket, decodes as the whole body
//   does: the same record, or the same error;
// - the conversions and log renderings the handlers apply to a decoded record do not fault.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/json.hpp"
#include "service/adapter.hpp"
#include "util/json.hpp"

namespace json = brimvale::util::json;
namespace models = brimvale::models;
namespace service = brimvale::service;

namespace {

[[noreturn]] void broken(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "invariant broken: %s\n%.*s\n", what, static_cast<int>(detail.size()),
                 detail.data());
    std::abort();
}

void check(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) broken(what, detail);
}

void write_value(json::Writer& w, const json::Value& v) {
    switch (v.kind) {
        case json::Value::Kind::null:
            w.null();
            break;
        case json::Value::Kind::boolean:
            w.boolean(v.b);
            break;
        case json::Value::Kind::number:
            w.raw(v.text);
            break;
        case json::Value::Kind::string:
            w.string(v.text);
            break;
        case json::Value::Kind::array:
            w.begin_array();
            for (const auto& item : v.items) write_value(w, item);
            w.end_array();
            break;
        case json::Value::Kind::object:
            w.begin_object();
            for (const auto& [k, item] : v.members) {
                w.key(k);
                write_value(w, item);
            }
            w.end_object();
            break;
    }
}

bool same(const json::Value& a, const json::Value& b) {
    if (a.kind != b.kind || a.b != b.b || a.text != b.text) return false;
    if (a.items.size() != b.items.size() || a.members.size() != b.members.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i) {
        if (!same(a.items[i], b.items[i])) return false;
    }
    for (std::size_t i = 0; i < a.members.size(); ++i) {
        if (a.members[i].first != b.members[i].first || !same(a.members[i].second, b.members[i].second))
            return false;
    }
    return true;
}

std::string written(const json::Value& v) {
    std::string out;
    json::Writer w(out);
    write_value(w, v);
    check(!w.failed(), "a parsed document always writes");
    return out;
}

void document(std::string_view body) {
    auto doc = json::parse(body);
    auto exact = json::parse_exact(body);
    if (exact) check(doc && same(*doc, *exact), "parse_exact accepts only what parse accepts", body);
    if (!doc) {
        check(!doc.error().message().empty(), "a refusal says why");
        return;
    }
    const std::string text = written(*doc);
    auto again = json::parse_exact(text);
    if (!again) broken("written document reads back whole", text + "\n" + again.error().message());
    check(same(*doc, *again), "written document reads back equal", text);
    check(written(*again) == text, "writing is stable", text);
}

template <class Record>
std::string written_record(const Record& rec) {
    std::string out;
    json::Writer w(out);
    write_json(w, rec);
    check(!w.failed(), "a decoded record always writes", out);
    return out;
}

// Decodes the body into a fresh Record; when that succeeds the record must survive being written
// and read again. A body the document parser refuses is refused in its words (unless a bound
// stopped it first). Returns whether the body decoded.
// The body decoded in pieces of sizes that vary along it, cut wherever they fall.
template <class Record>
brimvale::util::Status in_pieces(std::string_view body, Record& rec) {
    json::Decoder d(json_target(rec));
    static constexpr std::size_t kSizes[] = {1, 7, 2, 64, 3, 5, 4096, 11};
    for (std::size_t at = 0, k = body.size(); at < body.size(); at += kSizes[k++ % std::size(kSizes)])
        d.feed(body.substr(at, kSizes[k % std::size(kSizes)]));
    return d.finish();
}

template <class Record>
bool record(std::string_view body, Record& rec) {
    Record pieced;
    const auto by_pieces = in_pieces(body, pieced);
    if (auto st = read_json(body, rec); !st) {
        check(!by_pieces && by_pieces.error().message() == st.error().message(),
              "pieces fail as the whole body",
              st.error().message() + "\n" +
                  (by_pieces ? std::string("(decoded)") : by_pieces.error().message()));
        if (auto doc = json::parse(body);
            !doc && st.error().message().find(" more than ") == std::string::npos)
            check(st.error().message() == doc.error().message(), "syntax errors read as the parser's",
                  st.error().message() + "\n" + doc.error().message());
        return false;
    }
    const std::string first = written_record(rec);
    check(by_pieces && written_record(pieced) == first, "pieces decode as the whole body", first);
    Record back;
    auto st = read_json(first, back);
    if (!st) broken("a written record decodes", first + "\n" + st.error().message());
    const std::string second = written_record(back);
    check(second == first, "a record reads back as written", first + "\n" + second);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    document(body);

    if (models::Watchlist wl; record(body, wl)) {
        (void)models::format_plus_v(wl);
        if (wl.Entries) {
            for (const auto& e : *wl.Entries) (void)models::format_plus_v(e);
        }
    }
    if (models::MissAction act; record(body, act)) {
        (void)models::validate(act);
        (void)models::format_plus_v(act);
    }
    if (service::WatchlistAdapter a; record(body, a)) {
        const models::Watchlist wl = a.Model();
        (void)models::format_plus_v(wl);
        (void)service::format_plus_v(a);
        service::WatchlistAdapter b;
        b.FromWatchlist(wl);
        std::string out;
        json::Writer w(out);
        write_json(w, b);
    }
    if (service::WatchlistEntryAdapter a; record(body, a)) {
        const models::WatchlistEntry e = a.Model();
        (void)models::format_plus_v(e);
        (void)service::convertEntry4Store(e);
        std::string out;
        json::Writer w(out);
        write_json(w, service::NewEntryAdapter(e));
    }
    return 0;
}
