#include "store/sqlstore/store.hpp"

#include <fmt/format.h>

#include "store/errors.hpp"
#include "store/sqlstore/entries.hpp"
#include "store/sqlstore/miss_actions.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

Watchlists Store::Watchlists(pg::Session& db) { return sqlstore::Watchlists(*this, db); }

WatchlistEntries Store::WatchlistEntries(pg::Session& db) { return sqlstore::WatchlistEntries(*this, db); }

MissActions Store::MissActions(pg::Session& db) { return sqlstore::MissActions(*this, db); }

boost::asio::awaitable<util::Status> Store::CheckHealth(pg::Session& db) {
    auto rows = co_await db.simple(";");
    if (!rows) co_return util::fail(std::move(rows).error());
    co_return util::Status{};
}

void Store::logDBError(const util::Error& err, std::source_location where) const {
    if (NotFound(err) || err.kind() == util::ErrorKind::overBound) return;
    std::string_view file = where.file_name();
    if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 1);
    auto t = util::now();
    // One line, handed to the asynchronous standard-output writer.
    util::Sink::out().write(
        fmt::format("\n{} {}:{}\n{}\n", util::format_pg_timestamp(t), file, where.line(), err.message()));
}

util::Error storeError(const Store& store, util::Error err, const char* context, std::source_location where) {
    // Wrapping comes before logging so that the entry includes the context. `where` is passed on
    // explicitly, since the default argument would name this function.
    util::Error wrapped = std::move(err).wrap(context, where);
    store.logDBError(wrapped, where);
    return wrapped;
}

}  // namespace brimvale::store::sqlstore
