#pragma once
// The Store over the Database, which hands out the collections per request, and the wrapping of
// store errors.

#include <optional>
#include <source_location>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "pg/pg.hpp"
#include "pg/session.hpp"
#include "util/error.hpp"
#include "util/logging.hpp"

namespace brimvale::store::sqlstore {

class Watchlists;
class WatchlistEntries;
class MissActions;

// The shared store over the Database. Collections are handed out per call, over the database
// session of the request they serve: a read sends its statement and hands back a pg::Pending
// whose get() reads the result, so a handler can send several reads before it waits for any.
class Store {
public:
    Store(db::Database& database, util::Logger& logger) : db_(database), logger_(logger) {}

    sqlstore::Watchlists Watchlists(pg::Session& db);
    sqlstore::WatchlistEntries WatchlistEntries(pg::Session& db);
    sqlstore::MissActions MissActions(pg::Session& db);

    // Sends ";" in the request's session; the outcome unwrapped.
    boost::asio::awaitable<util::Status> CheckHealth(pg::Session& db);

    util::Logger& logger() const { return logger_; }

    // Writes the one standard-output entry every database failure other than "record not found"
    // gets: time, the store operation's source position and the error text.
    void logDBError(const util::Error& err,
                    std::source_location where = std::source_location::current()) const;

private:
    db::Database& db_;
    util::Logger& logger_;
};

// Builds the store's wrapped error for `err` (context text + trace), logging it unless it is the
// not-found error.
util::Error storeError(const Store& store, util::Error err, const char* context,
                       std::source_location where = std::source_location::current());

// A read sent in `db` whose rows `read` turns into the caller's value; a failure of the statement
// or of reading its rows comes back wrapped with `context`, as raised at `where`.
template <class T, class Read>
pg::Pending<T> pendingRead(const Store& store, pg::Session& db, util::Result<pg::Session::Ticket> ticket,
                           const char* context, Read read,
                           std::source_location where = std::source_location::current()) {
    return pg::Pending<T>(
        db, std::move(ticket),
        [&store, context, where, read = std::move(read)](util::Result<pg::Rows> rows) -> util::Result<T> {
            if (!rows) return util::fail(storeError(store, std::move(rows).error(), context, where));
            util::Result<T> value = read(*rows);
            if (!value) return util::fail(storeError(store, std::move(value).error(), context, where));
            return value;
        });
}

// The records of a read whose rows come a few at a time (pg::RowStream): next() hands out the
// rows as they come, read() turns them into records with the collection's row reader. Failures of
// either come back wrapped with `context`, as raised at `where`.
template <class Record>
class RecordStream {
public:
    using Read = util::Result<std::vector<Record>> (*)(const pg::Rows&);

    RecordStream(const Store& store, pg::RowStream rows, const char* context, Read read,
                 std::source_location where = std::source_location::current())
        : store_(&store), rows_(std::move(rows)), context_(context), read_(read), where_(where) {}

    void open(const pg::ReadPermit& permit) noexcept { rows_.open(permit); }
    // The next rows (one, mostly); nullopt once all have come.
    boost::asio::awaitable<util::Result<std::optional<pg::Rows>>> next() {
        auto rows = co_await rows_.next();
        if (!rows) co_return util::fail(storeError(*store_, std::move(rows).error(), context_, where_));
        co_return rows;
    }
    util::Result<std::vector<Record>> read(const pg::Rows& rows) const {
        auto records = read_(rows);
        if (!records) return util::fail(storeError(*store_, std::move(records).error(), context_, where_));
        return records;
    }

private:
    const Store* store_;
    pg::RowStream rows_;
    const char* context_;
    Read read_;
    std::source_location where_;
};

}  // namespace brimvale::store::sqlstore
