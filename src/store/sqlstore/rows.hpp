#pragma once
// Reading result rows into records through their member tables (pg/row_reader.hpp): each column
// is matched by exact name to the member of that column; other columns are ignored; NULL leaves
// the member empty. Where each member's column is is found once per result, not once per row.

#include <vector>

#include "models/models.hpp"
#include "pg/pg.hpp"
#include "util/error.hpp"

namespace brimvale::store::sqlstore {

// Every row of the result as a record (Watchlist, WatchlistEntry, WatchlistType, MissAction).
template <class Record>
util::Result<std::vector<Record>> readRows(const pg::Rows& rows);

// A single-record read: no row is the not-found error; several rows are read into the same
// record in turn, so the last one's values win.
template <class Record>
util::Result<Record> readOne(const pg::Rows& rows);

// The error of a single-record read that found no row.
util::Error notFoundError(std::source_location where = std::source_location::current());

}  // namespace brimvale::store::sqlstore
