#pragma once
// The records of the watchlist domain. Members are declared in their wire and column order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/time.hpp"

namespace brimvale::models {

struct WatchlistEntry {
    std::string Id;           // watchlist_entry_id
    std::string WatchlistId;  // watchlist_id
    std::string Description;  // description
    // entry, bytea[]: absent (NULL / not given) differs from an empty list.
    std::optional<std::vector<std::string>> Entry;
    std::int64_t SubentryQty = 0;            // computed "array_length(entry, 1) as subentry_qty"
    std::optional<util::Time> ExpireDate;    // expire_date; absent means never expires
    util::Time UpdatedAt;                    // updated_at; not on the wire
};

// The insert form of an entry: only the stored columns an insert writes.
struct WLEntry4Store {
    std::string Id;
    std::string WatchlistId;
    std::string Description;
    std::optional<std::vector<std::string>> Entry;
    std::optional<util::Time> ExpireDate;
};

struct Watchlist {
    std::string Id;           // watchlist_id
    std::int64_t TypeId = 0;  // watchlist_type_id
    std::string RealmId;      // realm_id
    std::string Name;
    std::string Description;
    float Threshold = 0;      // numeric(9,6)
    std::string Action;
    util::Time UpdatedAt;     // not on the wire
    std::int64_t Protected = 0;
    std::int64_t TTLDays = 0;  // ttl_days
    // Always written ("entries": null when absent).
    std::optional<std::vector<WatchlistEntry>> Entries;
};

struct WatchlistType {
    std::int64_t Id = 0;  // watchlist_type_id
    std::string Name;
    std::string Description;
    std::string MimeType;  // entries_mime_type
};

using Action = std::string;

struct MissAction {
    std::string RealmId;
    std::int64_t TypeId = 0;
    models::Action Action;
    util::Time UpdatedAt;  // not on the wire
};

}  // namespace brimvale::models
