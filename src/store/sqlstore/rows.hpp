#pragma once
// Reading result rows into records: each column is matched by exact name to the member of that
// column; other columns are ignored; NULL leaves the member empty.

#include <vector>

#include "models/models.hpp"
#include "pg/pg.hpp"
#include "util/error.hpp"

namespace brimvale::store::sqlstore {

util::Status readRow(const pg::Rows& rows, int row, models::Watchlist& out);
util::Status readRow(const pg::Rows& rows, int row, models::WatchlistEntry& out);
util::Status readRow(const pg::Rows& rows, int row, models::WatchlistType& out);
util::Status readRow(const pg::Rows& rows, int row, models::MissAction& out);

// The error of a single-record read that found no row.
util::Error notFoundError(std::source_location where = std::source_location::current());

}  // namespace brimvale::store::sqlstore
