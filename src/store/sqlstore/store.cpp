/*
 * Hands out collections tied to this store and one claim, and gives database failures one path.
 * storeError adds the context, logDBError writes the entry, and the caller gets the wrapped error
 * back.
 */
#include "store/sqlstore/store.hpp"

#include <fmt/format.h>

#include "store/errors.hpp"
#include "store/sqlstore/entries.hpp"
#include "store/sqlstore/miss_actions.hpp"
#include "store/sqlstore/watchlists.hpp"
#include "util/time.hpp"

namespace brimvale::store::sqlstore {

Watchlists Store::Watchlists(pg::Claim claim) { return sqlstore::Watchlists(*this, claim); }

WatchlistEntries Store::WatchlistEntries(pg::Claim claim) { return sqlstore::WatchlistEntries(*this, claim); }

MissActions Store::MissActions(pg::Claim claim) { return sqlstore::MissActions(*this, claim); }

boost::asio::awaitable<util::Status> Store::CheckHealth(pg::Claim claim) {
    co_return co_await db_.DB().ping(claim);
}

void Store::logDBError(const util::Error& err, std::source_location where) const {
    if (NotFound(err)) return;
    std::string_view file = where.file_name();
    // The last "/src/" counts, and pos + 1 keeps "src/" in the text: /a/src/db/x.cpp is logged as
    // src/db/x.cpp.
    if (auto pos = file.rfind("/src/"); pos != std::string_view::npos) file.remove_prefix(pos + 1);
    auto t = util::now();
    // One line, handed to the asynchronous standard-output writer.
    util::Sink::out().write(fmt::format("\n{} {}:{}\n{}\n", util::format_pg_timestamp(t), file, where.line(),
                                        err.message()));
}

util::Error storeError(const Store& store, util::Error err, const char* context, std::source_location where) {
    // Wrapping comes before logging so that the entry includes the context. `where` is passed on
    // explicitly, since the default argument would name this function.
    util::Error wrapped = std::move(err).wrap(context, where);
    store.logDBError(wrapped, where);
    return wrapped;
}

}  // namespace brimvale::store::sqlstore
