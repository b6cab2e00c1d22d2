#include "store/sqlstore/rows.hpp"

#include "pg/row_reader.hpp"
#include "store/errors.hpp"

namespace brimvale::store::sqlstore {

template <class Record>
util::Result<std::vector<Record>> readRows(const pg::Rows& rows) {
    const pg::RowReader<Record> reader(rows);
    std::vector<Record> out(static_cast<std::size_t>(rows.size()));
    for (int r = 0; r < rows.size(); ++r) {
        if (auto st = reader.read(r, out[static_cast<std::size_t>(r)]); !st)
            return util::fail(std::move(st).error());
    }
    return out;
}

template <class Record>
util::Result<Record> readOne(const pg::Rows& rows) {
    if (rows.size() == 0) return util::fail(notFoundError());
    const pg::RowReader<Record> reader(rows);
    Record out;
    for (int r = 0; r < rows.size(); ++r) {
        if (auto st = reader.read(r, out); !st) return util::fail(std::move(st).error());
    }
    return out;
}

// The template bodies are visible only in this source, so other sources can link only against the
// instances listed here. A new record type needs a Columns specialization and a line below for
// each function it is used with.
template util::Result<std::vector<models::Watchlist>> readRows(const pg::Rows&);
template util::Result<std::vector<models::WatchlistEntry>> readRows(const pg::Rows&);
template util::Result<std::vector<models::WatchlistType>> readRows(const pg::Rows&);
template util::Result<std::vector<models::MissAction>> readRows(const pg::Rows&);
template util::Result<models::Watchlist> readOne(const pg::Rows&);
template util::Result<models::WatchlistEntry> readOne(const pg::Rows&);
template util::Result<models::MissAction> readOne(const pg::Rows&);

util::Error notFoundError(std::source_location where) {
    return util::Error(kRecordNotFound, where).as(util::ErrorKind::notFound);
}

}  // namespace brimvale::store::sqlstore
