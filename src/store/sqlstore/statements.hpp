#pragma once
// The statements whose text depends on the record or the request: built by one small function
// each, so their exact texts are unit-tested.

#include <cstdint>
#include <string>
#include <vector>

#include "models/models.hpp"
#include "pg/pg.hpp"

namespace brimvale::store::sqlstore {

// SELECT * FROM "watchlist"  WHERE (realm_id = $1)[ AND (watchlist_type_id = $2)][ AND (updated_at > $n)]
std::string listWatchlistsStatement(bool withType, bool withTime);

// SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ($1,$2,...,$n))
std::string entriesOfWatchlistsStatement(std::size_t count);

// The watchlist UPDATE: the record's non-empty column members in ascending byte order of their
// names, then the realm and id conditions. Fills `params` in placeholder order.
std::string updateWatchlistStatement(const models::Watchlist& wl, pg::Params& params);

// The entry UPDATE of the fields that are set (description, entry, expire_date, updated_at,
// watchlist_entry_id, watchlist_id), then the two key conditions.
std::string updateEntryStatement(const models::WatchlistEntry& e, pg::Params& params);

// The kept-images expression: "" when nothing is deleted, "entry[0:0]" when nothing remains,
// otherwise "entry[i:i]" for every kept position joined by "||".
std::string keptImagesExpression(std::int64_t qty, const std::vector<std::int64_t>& deletePositions);
// The same expression with the number of images it keeps.
struct KeptImages {
    std::string expression;
    std::int64_t count = 0;
};
KeptImages keptImages(std::int64_t qty, const std::vector<std::int64_t>& deletePositions);

// The UpdateEx UPDATE for the given expression and whether new images are appended; the
// placeholders run description, [images], expire_date, watchlist_id, entry_id.
std::string updateExStatement(const std::string& entryExpr, bool withImages);

}  // namespace brimvale::store::sqlstore
