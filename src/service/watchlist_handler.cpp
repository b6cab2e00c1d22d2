#include <unordered_map>

#include "models/json.hpp"
#include "service/adapter.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/offload.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {
// An updates poll keeps up to this much of its grouped entries in memory when the budget has it
// free; the rest, or all of them when it has not, goes to a temporary file.
constexpr std::uint64_t kPollMemory = 16u << 20;

// Parses a decimal integer parameter of `bits` bits: refused input named `subject`, its reason
// in the error.
util::Result<std::int64_t> intParam(std::string_view text, int bits, std::string subject) {
    auto v = util::parse_int(text, 10, bits);
    if (!v.ok())
        return util::refuse(util::ErrorKind::badInput, std::move(subject),
                            util::Error(util::num_error_text(text, v.error)));
    return v.value;
}
}  // namespace

// The types table is the same for every realm: its read goes with the rule's.
asio::awaitable<void> Service::prepareTypes(Context& c, TypesRead& s) {
    auto watchlists = Store.Watchlists(db(c));
    s.types.emplace(watchlists.GetTypes());
    co_return;
}

asio::awaitable<void> Service::listWatchlistTypes(Context& c, TypesRead& s, const Grant& g) {
    auto list = co_await s.types->get(g);
    if (!list) {
        respondError(c, list.error());
        co_return;
    }
    StatusOK(c, *list);
}

// Level 0 has had the empty list from the rule before the query parameter is looked at.
asio::awaitable<void> Service::listWatchlists(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    util::Result<std::int64_t> type = 0;
    if (auto q = c.query_value("watchlistTypeID"); q && !q->empty())
        type = intParam(*q, 8, "watchlistTypeID");
    if (!type) {
        respondError(c, type.error());
        co_return;
    }
    auto watchlists = Store.Watchlists(db(c));
    auto rows = watchlists.List(realm, *type);
    co_await streamList(c, g, rows,
                        [](util::json::Writer& w, models::Watchlist&& wl) { models::write_json(w, wl); });
}

// The body is read only once the caller may write.
asio::awaitable<void> Service::createWatchlist(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    models::Watchlist wl;
    auto decoded = co_await readJsonBody(c, wl, "input json");
    if (!decoded) {
        respondError(c, decoded.error());
        co_return;
    }
    co_await logRecord("Got request: ", wl);
    wl.RealmId = realm;
    if (wl.Threshold == 0) wl.Threshold = 0.5f;
    if (wl.TTLDays == 0) wl.TTLDays = globals.defWatchlistTTLDays;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.New(wl);
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    // The connection goes back before the answer is made: after a statement of megabytes (a long
    // description) its buffer is that large, and the pool closes it.
    co_await db(c).idle();
    StatusOK(c, wl);
}

asio::awaitable<void> Service::getWatchlist(Context& c, const WatchlistGrant& g) {
    StatusOK(c, g.watchlist());
    co_return;
}

// A body that cannot be read is refused before the watchlist is looked at, also for one that does
// not exist.
asio::awaitable<bool> Service::admitWatchlistChange(Context& c, WatchlistChange& s, const Grant&) {
    auto decoded = co_await readJsonBody(c, s.adapter, "input json");
    if (!decoded) {
        respondError(c, decoded.error());
        co_return false;
    }
    co_await logRecord("Got request for update: ", s.adapter);
    co_return true;
}

asio::awaitable<void> Service::updateWatchlist(Context& c, WatchlistChange& s, const WatchlistGrant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    // The adapter is filled afresh from the record for the answer: its texts can go over.
    models::Watchlist record = std::move(s.adapter).Model();
    record.Id = c.param("watchlistID");
    record.Protected = g.watchlist().Protected;
    record.RealmId = realm;
    auto watchlists = Store.Watchlists(db(c));
    auto st = co_await watchlists.Update(record);
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    co_await db(c).idle();  // see createWatchlist
    s.adapter.FromWatchlist(std::move(record));
    StatusOK(c, s.adapter);
}

// The delete's transaction starts in the rule's round trip: its lock takes the row only when it
// is in the caller's realm, so what it costs does not depend on another realm's rows.
asio::awaitable<void> Service::prepareWatchlistDelete(Context& c, WatchlistDelete& s) {
    s.watchlists.emplace(Store.Watchlists(db(c)));
    s.watchlists->LockForDelete(std::string(c.param("watchlistID")), call(c).realm);
    co_return;
}

asio::awaitable<void> Service::deleteWatchlist(Context& c, WatchlistDelete& s, const WatchlistGrant& g) {
    auto st = co_await s.watchlists->Delete(g.watchlist().Id, g.realm());
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    StatusOK(c);
}

// The watchlists come first, as a whole; their entries arrive in any order and are grouped under
// their watchlists, compactly (each entry as its final text) and past a bound in a temporary file;
// then the answer is written from there while the connection is back with the pool.
asio::awaitable<void> Service::getUpdates(Context& c, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    auto ts = intParam(c.query_value("ts").value_or(""), 64, "ts");
    if (!ts) {
        respondError(c, ts.error());
        co_return;
    }
    auto watchlists = Store.Watchlists(db(c));
    // The watchlists are read one at a time too: a realm of thousands would otherwise be decoded
    // in one go, holding up the event loop that long.
    auto changed = watchlists.List(realm, 0, util::Time::from_unix(*ts));
    changed.open(g);
    util::Result<std::vector<models::Watchlist>> list = std::vector<models::Watchlist>();
    for (Slicer slicer;;) {
        auto batch = co_await changed.next();
        if (!batch) {
            respondError(c, batch.error());
            co_return;
        }
        if (!*batch) break;
        auto read = changed.read(**batch);
        if (!read) {
            respondError(c, read.error());
            co_return;
        }
        for (auto& wl : *read) list->push_back(std::move(wl));
        co_await slicer.step();
    }
    dropUnreachable(g, *list);
    if (list->empty()) {
        StatusOK(c, WLListAdapter(*list));
        co_return;
    }
    auto share = co_await takeAnswerMemory(answers_, c, kAnswerShare, true);
    if (!share) {
        respondError(c, noAnswerMemory(answers_, kAnswerShare));
        co_return;
    }
    // The grouped entries stay in memory only when the budget has room for them now; otherwise
    // they go to disk from the first one rather than wait for others' answers.
    auto inMemory = co_await takeAnswerMemory(answers_, c, kPollMemory, false);
    GroupedEntries grouped(list->size(), inMemory ? kPollMemory : 0);
    // An entry goes to the first watchlist of its id, as the list has it.
    std::unordered_map<std::string_view, std::size_t> byId;
    for (std::size_t i = 0; i < list->size(); ++i) byId.emplace((*list)[i].Id, i);

    auto rows = watchlists.Entries(*list);
    rows.open(g);
    std::string text;
    // One writer for every entry: each leaves it as it found it, with nothing open.
    util::json::Writer entryWriter(text);
    bool refused = false;  // a value the writer cannot encode: the answer is empty, as any such
    Slicer slicer;
    for (;;) {
        auto batch = co_await rows.next();
        if (!batch) {
            respondError(c, batch.error());
            co_return;
        }
        if (!*batch) break;
        const pg::Rows& got = **batch;
        util::Status st;
        auto group = [&] {
            auto entries = rows.read(got);
            if (!entries) {
                st = util::fail(std::move(entries).error());
                return;
            }
            for (const auto& e : *entries) {
                auto at = byId.find(e.WatchlistId);
                if (at == byId.end()) continue;
                text.clear();
                models::write_json(entryWriter, e);
                refused = refused || entryWriter.failed();
                if (st = grouped.add(at->second, text); !st) return;
            }
        };
        if (got.bytes() >= kLargeRow) {
            co_await util::offload(*cpu_, group);
        } else {
            group();
        }
        if (!st) {
            respondError(c, st.error().wrap("list watchlists"));
            co_return;
        }
        co_await slicer.step();
    }
    if (auto st = grouped.seal(); !st) {
        respondError(c, st.error().wrap("list watchlists"));
        co_return;
    }
    // The poll's last statement: the connection goes back to the pool before the answer is sent.
    co_await db(c).idle();

    ListAnswer answer(c, answers_, std::move(*share));
    if (refused) answer.writer().fail();
    for (std::size_t i = 0; i < list->size(); ++i) {
        WatchlistAdapter adapter;
        adapter.FromWatchlist(std::move((*list)[i]));
        adapter.Entries.emplace();
        text.clear();
        util::json::Writer w(text);
        write_json(w, adapter);
        // The watchlist's text ends with its empty entry list; its entries go in between.
        static constexpr std::string_view kNoEntries = "[]}";
        if (w.failed() || !std::string_view(text).ends_with(kNoEntries)) answer.writer().fail();
        if (text.size() >= 2) text.resize(text.size() - 2);
        answer.writer().raw(text);
        auto st = co_await grouped.write(i, answer.text(), kAnswerSlice, [&] { return answer.flush(); });
        if (!st) {
            answer.fail(st.error());
            co_return;
        }
        answer.text() += "]}";
        if (!co_await answer.flush()) co_return;
    }
    co_await answer.finish();
}

}  // namespace brimvale::service
