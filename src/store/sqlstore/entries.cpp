#include "store/sqlstore/entries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "store/errors.hpp"
#include "store/sqlstore/rows.hpp"
#include "store/sqlstore/statements.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

namespace {
// A statement text joined from its parts when the program is built, so that each part is written
// once.
template <const std::string_view&... Parts>
struct Joined {
    static constexpr auto text = [] {
        std::array<char, (Parts.size() + ... + 1)> out{};
        std::size_t at = 0;
        ((std::copy(Parts.begin(), Parts.end(), out.begin() + static_cast<std::ptrdiff_t>(at)),
          at += Parts.size()),
         ...);
        return out;
    }();
    static constexpr std::string_view value{text.data(), text.size() - 1};
};
}  // namespace

namespace sql {
constexpr std::string_view insert =
    R"(INSERT INTO "watchlist_entries" ("watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4) RETURNING "watchlist_entries"."watchlist_entry_id")";
constexpr std::string_view insertWithId =
    R"(INSERT INTO "watchlist_entries" ("watchlist_entry_id","watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4,$5) RETURNING "watchlist_entries"."watchlist_entry_id")";
constexpr std::string_view get =
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))";
constexpr std::string_view remove =
    R"(DELETE FROM "watchlist_entries"  WHERE "watchlist_entries"."watchlist_entry_id" = $1 AND ((watchlist_id = $2)))";
// The entry lists: what they select of a watchlist's entries, then which entries by their expiry,
// in ExpiryFilter's order (not expired, expired, all).
constexpr std::string_view selectAll = R"(SELECT *)";
constexpr std::string_view selectHeaders =
    R"(SELECT watchlist_entry_id, watchlist_id, description, expire_date, updated_at, array_length(entry, 1) as subentry_qty)";
constexpr std::string_view ofWatchlist = R"( FROM "watchlist_entries"  WHERE (watchlist_id = $1))";
constexpr std::string_view notExpired =
    R"( AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))";
constexpr std::string_view expired = R"( AND (expire_date <= now() AT TIME ZONE 'UTC'))";
constexpr std::string_view anyExpiry = "";
template <const std::string_view& Select>
constexpr std::array<std::string_view, 3> byExpiry = {Joined<Select, ofWatchlist, notExpired>::value,
                                                      Joined<Select, ofWatchlist, expired>::value,
                                                      Joined<Select, ofWatchlist, anyExpiry>::value};
constexpr auto list = byExpiry<selectAll>;
constexpr auto listHeaders = byExpiry<selectHeaders>;
constexpr std::string_view getHeader =
    R"(SELECT description, expire_date, updated_at, array_length(entry, 1) as subentry_qty FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))";
// Every entry write first takes a key-share lock on its watchlist's row in the caller's realm,
// inside the write's own transaction: a watchlist delete (which locks the row for update) then
// either waits for the write to commit and removes its entry too, or has already removed the
// watchlist, and the write finds no row and stores nothing. Without it an entry checked just
// before a delete could be stored after it and be inherited by whoever creates a watchlist of
// that id next; the realm condition keeps a write from landing in such a successor of another
// realm. Key share does not conflict with itself or with changes of the watchlist's other columns.
constexpr std::string_view holdWatchlist =
    R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR KEY SHARE)";
// Inside the UpdateEx transaction the count locks the row, so the kept-images expression built
// from it applies to the very array it was counted on, whatever runs concurrently.
constexpr std::string_view subentryCount =
    R"(SELECT cardinality(entry) as qty FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2) FOR UPDATE)";
}  // namespace sql

namespace {
// Binds exactly one parameter in either case, so the placeholders after it keep their numbers.
void addExpiry(pg::Params& p, const std::optional<util::Time>& t) {
    if (t)
        p.text(util::format_pg_timestamp(*t));
    else
        p.null();
}

std::size_t filterIndex(ExpiryFilter f) { return static_cast<std::size_t>(f); }

RecordStream<models::WatchlistEntry> streamEntries(Store& store, pg::Session& db, std::string_view stmt,
                                                   std::string wlid, const char* context) {
    pg::Params params;
    params.text(std::move(wlid));
    // Binary rows: the payload comes as its bytes rather than twice as many hexadecimal digits.
    pg::RowStream rows(db, db.send_streamed(stmt, std::move(params), true));
    return RecordStream<models::WatchlistEntry>(store, std::move(rows), context,
                                                &readRows<models::WatchlistEntry>);
}
}  // namespace

util::Result<pg::Session::Ticket> sendEntryInsert(pg::Session& db, const models::WatchlistEntry& e,
                                                  const Images* images) {
    // The stored columns an insert writes (those of WLEntry4Store), sent from the entry itself: its
    // texts are not copied on their way, and the entry outlives the statement.
    pg::Params params;
    if (!e.Id.empty()) params.text_ref(e.Id);
    params.text_ref(e.WatchlistId).text_ref(e.Description);
    if (images)
        params.binary_ref(images->parameter);
    else if (e.Entry)
        params.binary(pg::encode_bytea_array_binary(*e.Entry));
    else
        params.null();
    addExpiry(params, e.ExpireDate);
    return db.send(e.Id.empty() ? sql::insert : sql::insertWithId, std::move(params));
}

void WatchlistEntries::Hold(std::string wlid, std::string realmId) {
    if (hold_) return;
    pg::Params params;
    params.text(std::move(wlid)).text(std::move(realmId));
    hold_ = db_.begin_with(sql::holdWatchlist, std::move(params));
}

asio::awaitable<util::Status> WatchlistEntries::held(const std::string& wlid, const std::string& realmId) {
    Hold(wlid, realmId);
    util::Status st = *hold_ ? util::Status{} : util::Status(util::fail(hold_->error()));
    if (st) {
        auto rows = co_await db_.result(**hold_);
        if (!rows)
            st = util::fail(std::move(rows).error());
        else if (rows->size() == 0)
            st = util::fail(notFoundError());
    }
    if (!st) co_await db_.rollback();
    co_return st;
}

asio::awaitable<util::Status> WatchlistEntries::New(models::WatchlistEntry& wle, const std::string& realmId,
                                                    const Images* images) {
    const char* context = "create new watchlist entry";
    auto st = co_await held(wle.WatchlistId, realmId);
    if (!st) co_return util::fail(storeError(store_, std::move(st).error(), context));
    auto inserted = sendEntryInsert(db_, wle, images);
    if (!inserted) {
        co_await db_.rollback();
        co_return util::fail(storeError(store_, std::move(inserted).error(), context));
    }
    auto committed = co_await db_.commit();
    if (!committed) co_return util::fail(storeError(store_, std::move(committed).error(), context));
    auto key = co_await db_.result(*inserted);
    if (!key) co_return util::fail(storeError(store_, std::move(key).error(), context));
    if (key->size() < 1)
        co_return util::fail(storeError(store_, util::Error("insert returned no key"), context));
    wle.Id.assign(key->get(0, 0));
    co_return util::Status{};
}

// When the watchlist is gone (deleted after the caller's check) there is nothing of the caller's
// left to change: the statement is not sent and the write succeeds, as one that matched no row.
asio::awaitable<util::Status> WatchlistEntries::writeHeld(const std::string& wlid, const std::string& realmId,
                                                          std::string_view stmt, const pg::Params& params) {
    auto st = co_await held(wlid, realmId);
    if (!st) co_return NotFound(st.error()) ? util::Status{} : st;
    auto sent = db_.send(stmt, std::move(params));
    if (!sent) {
        co_await db_.rollback();
        co_return util::fail(std::move(sent).error());
    }
    co_return co_await db_.commit();
}

asio::awaitable<util::Status> WatchlistEntries::Update(const models::WatchlistEntry& wle,
                                                       const std::string& realmId) {
    pg::Params params;
    const std::string stmt = updateEntryStatement(wle, params);
    auto done = co_await writeHeld(wle.WatchlistId, realmId, stmt, params);
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "update watchlist entry"));
    co_return util::Status{};
}

asio::awaitable<util::Status> WatchlistEntries::Delete(std::string id, std::string wlid,
                                                       const std::string& realmId) {
    if (id.empty() || wlid.empty())
        co_return util::fail("Empty watchlistId and/or entryId not allowed for delete");
    pg::Params params;
    params.text(std::move(id)).text(wlid);
    auto done = co_await writeHeld(wlid, realmId, sql::remove, params);
    if (!done) co_return util::fail(storeError(store_, std::move(done).error(), "delete watchlist entry"));
    co_return util::Status{};
}

RecordStream<models::WatchlistEntry> WatchlistEntries::List(std::string wlid, ExpiryFilter filter) {
    return streamEntries(store_, db_, sql::list[filterIndex(filter)], std::move(wlid),
                         "list watchlist entries");
}

RecordStream<models::WatchlistEntry> WatchlistEntries::ListHeaders(std::string wlid, ExpiryFilter filter) {
    return streamEntries(store_, db_, sql::listHeaders[filterIndex(filter)], std::move(wlid),
                         "list watchlist entry headers");
}

pg::Pending<models::WatchlistEntry> WatchlistEntries::Get(std::string id, std::string wlid) {
    pg::Params params;
    params.text(std::move(wlid)).text(std::move(id));
    auto ticket = db_.send(sql::get, std::move(params));
    return pendingRead<models::WatchlistEntry>(
        store_, db_, std::move(ticket), "get watchlist entry",
        [](const pg::Rows& rows) { return readOne<models::WatchlistEntry>(rows); });
}

pg::Pending<models::WatchlistEntry> WatchlistEntries::GetHeader(std::string id, std::string wlid) {
    pg::Params params;
    params.text(wlid).text(id);
    auto ticket = db_.send(sql::getHeader, std::move(params));
    return pendingRead<models::WatchlistEntry>(
        store_, db_, std::move(ticket), "get watchlist entry header",
        [id = std::move(id),
         wlid = std::move(wlid)](const pg::Rows& rows) -> util::Result<models::WatchlistEntry> {
            auto e = readOne<models::WatchlistEntry>(rows);
            if (!e) return e;
            e->Id = id;
            e->WatchlistId = wlid;
            return e;
        });
}

pg::Pending<pg::SharedValue> WatchlistEntries::GetSubEntry(std::string id, std::string wlid,
                                                           std::int64_t num) {
    pg::Params params;
    params.text(std::move(wlid)).text(std::move(id));
    const std::string stmt = fmt::format(
        R"(SELECT entry[{}] FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))",
        num + 1);
    // The image comes back in binary form: no hex text for the server to write or for us to read.
    auto ticket = db_.send(stmt, std::move(params), true);
    return pg::Pending<pg::SharedValue>(
        db_, std::move(ticket),
        [&store = store_](util::Result<pg::Rows> rows) -> util::Result<pg::SharedValue> {
            if (!rows) return util::fail(storeError(store, std::move(rows).error(), "get subentry"));
            if (rows->size() == 0) return util::fail(storeError(store, notFoundError(), "get subentry"));
            if (rows->columns() < 1 || rows->is_null(0, 0)) return pg::SharedValue{};
            auto result = std::make_shared<const pg::Rows>(std::move(*rows));
            const std::string_view bytes = result->get(0, 0);
            return pg::SharedValue{std::move(result), bytes};
        });
}

asio::awaitable<util::Status> WatchlistEntries::UpdateEx(const models::WatchlistEntry& wle,
                                                         std::vector<std::int64_t> del, const Images& images,
                                                         const std::string& realmId) {
    const bool withImages = images.count > 0;
    // The watchlist first, then the entry: the same order as a watchlist delete takes them.
    Hold(wle.WatchlistId, realmId);
    pg::Params keys;
    keys.text(wle.WatchlistId).text(wle.Id);
    auto count = db_.send(sql::subentryCount, std::move(keys));
    auto st = co_await held(wle.WatchlistId, realmId);
    if (!st) co_return util::fail(storeError(store_, std::move(st).error(), "updateEx entry"));

    // The count of the stored images, of an entry that exists and has an image array.
    util::Result<pg::Rows> counted = util::fail(count ? util::Error("") : count.error());
    if (count) counted = co_await db_.result(*count);
    util::Result<std::int64_t> qty = util::fail("the entry has no image array");
    if (!counted)
        qty = util::fail(std::move(counted).error());
    else if (counted->size() == 0)
        qty = util::fail(notFoundError());
    else if (!counted->is_null(0, 0)) {
        std::int64_t n = 0;
        const std::string_view v = counted->get(0, 0);
        std::from_chars(v.data(), v.data() + v.size(), n);
        qty = n;
    }
    if (!qty) {
        co_await db_.rollback();
        co_return util::fail(storeError(store_, std::move(qty).error(), "get subentry count"));
    }
    const KeptImages kept = keptImages(*qty, del);
    if (withImages && kept.count + static_cast<std::int64_t>(images.count) > kMaxImagesPerEntry) {
        co_await db_.rollback();
        co_return util::fail(
            util::Error(fmt::format("{}: an entry holds at most {} images; this change keeps {} and adds {}",
                                    kTooManyImages, kMaxImagesPerEntry, kept.count, images.count))
                .as(util::ErrorKind::overBound));
    }
    store_.logger().infof("Final expr: {}", kept.expression);
    store_.logger().infof("new subentries arrived: {}", images.count);

    pg::Params params;
    params.text_ref(wle.Description);
    if (withImages) params.binary_ref(images.parameter);
    addExpiry(params, wle.ExpireDate);
    params.text(wle.WatchlistId).text(wle.Id);
    const std::string stmt = updateExStatement(kept.expression, withImages);
    auto sent = db_.send(stmt, std::move(params));
    util::Status done = util::fail(sent ? util::Error("") : sent.error());
    if (sent) done = co_await db_.commit();
    if (!done) {
        co_await db_.rollback();
        co_return util::fail(storeError(store_, std::move(done).error(), "updateEx entry"));
    }
    co_return util::Status{};
}

}  // namespace brimvale::store::sqlstore
