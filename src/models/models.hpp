#pragma once
// The records of the watchlist domain and their member tables (util/members.hpp), from which their
// JSON, log renderings and row readers are derived. Members are declared in their wire and column
// order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/members.hpp"
#include "util/time.hpp"

namespace brimvale::models {

struct WatchlistEntry {
    std::string Id;           // watchlist_entry_id
    std::string WatchlistId;  // watchlist_id
    std::string Description;  // description
    // entry, bytea[]: absent (NULL / not given) differs from an empty list.
    std::optional<std::vector<std::string>> Entry;
    std::int64_t SubentryQty = 0;          // computed "array_length(entry, 1) as subentry_qty"
    std::optional<util::Time> ExpireDate;  // expire_date; absent means never expires
    util::Time UpdatedAt;                  // updated_at; not on the wire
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
    float Threshold = 0;  // numeric(9,6)
    std::string Action;
    util::Time UpdatedAt;  // not on the wire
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

// ---- member tables: each member's "%+v" name, JSON key and column. Wire::none members (the times
// the database keeps) are neither written to nor read from JSON.

using util::field;
using util::Wire;

// clang-format off
inline constexpr auto kWatchlistEntryMembers = util::members<WatchlistEntry>(
    {.type = "WatchlistEntry"},
    field(&WatchlistEntry::Id, {.name = "Id", .key = "watchlist_entry_id", .column = "watchlist_entry_id"}),
    field(&WatchlistEntry::WatchlistId, {.name = "WatchlistId", .key = "watchlist_id", .column = "watchlist_id"}),
    field(&WatchlistEntry::Description, {.name = "Description", .key = "description", .column = "description"}),
    field<util::ByteStrings>(&WatchlistEntry::Entry, {.name = "Entry", .key = "entry", .column = "entry"}),
    // Not a stored column: the name under which header reads select array_length(entry, 1).
    field(&WatchlistEntry::SubentryQty, {.name = "SubentryQty", .key = "subentry_qty", .column = "subentry_qty"}),
    field(&WatchlistEntry::ExpireDate, {.name = "ExpireDate", .key = "expire_date", .column = "expire_date"}),
    field(&WatchlistEntry::UpdatedAt, {.name = "UpdatedAt", .column = "updated_at", .wire = Wire::none}));

// The stored columns an insert writes.
inline constexpr auto kWLEntry4StoreMembers = util::members<WLEntry4Store>(
    {.type = "WLEntry4Store"},
    field(&WLEntry4Store::Id, {.name = "Id", .column = "watchlist_entry_id", .wire = Wire::none}),
    field(&WLEntry4Store::WatchlistId, {.name = "WatchlistId", .column = "watchlist_id", .wire = Wire::none}),
    field(&WLEntry4Store::Description, {.name = "Description", .column = "description", .wire = Wire::none}),
    field<util::ByteStrings>(&WLEntry4Store::Entry, {.name = "Entry", .column = "entry", .wire = Wire::none}),
    field(&WLEntry4Store::ExpireDate, {.name = "ExpireDate", .column = "expire_date", .wire = Wire::none}));

inline constexpr auto kWatchlistMembers = util::members<Watchlist>(
    {.type = "Watchlist"},
    field(&Watchlist::Id, {.name = "Id", .key = "watchlist_id", .column = "watchlist_id"}),
    field(&Watchlist::TypeId, {.name = "TypeId", .key = "watchlist_type_id", .column = "watchlist_type_id"}),
    field(&Watchlist::RealmId, {.name = "RealmId", .key = "realm_id", .column = "realm_id"}),
    field(&Watchlist::Name, {.name = "Name", .key = "name", .column = "name"}),
    field(&Watchlist::Description, {.name = "Description", .key = "description", .column = "description"}),
    field(&Watchlist::Threshold, {.name = "Threshold", .key = "threshold", .column = "threshold"}),
    field(&Watchlist::Action, {.name = "Action", .key = "action", .column = "action"}),
    field(&Watchlist::UpdatedAt, {.name = "UpdatedAt", .column = "updated_at", .wire = Wire::none}),
    field(&Watchlist::Protected, {.name = "Protected", .key = "protected", .column = "protected"}),
    field(&Watchlist::TTLDays, {.name = "TTLDays", .key = "ttl_days", .column = "ttl_days"}),
    // The watchlist's entries, filled from a body or loaded on their own; null when there are none.
    field(&Watchlist::Entries, {.name = "Entries", .key = "entries", .wire = Wire::always}));

inline constexpr auto kWatchlistTypeMembers = util::members<WatchlistType>(
    {.type = "WatchlistType"},
    field(&WatchlistType::Id, {.name = "Id", .key = "watchlist_type_id", .column = "watchlist_type_id"}),
    field(&WatchlistType::Name, {.name = "Name", .key = "name", .column = "name"}),
    field(&WatchlistType::Description, {.name = "Description", .key = "description", .column = "description"}),
    field(&WatchlistType::MimeType, {.name = "MimeType", .key = "entries_mime_type", .column = "entries_mime_type"}));

inline constexpr auto kMissActionMembers = util::members<MissAction>(
    {.type = "MissAction", .by_pointer = true},
    field(&MissAction::RealmId, {.name = "RealmId", .key = "realm_id", .column = "realm_id"}),
    field(&MissAction::TypeId, {.name = "TypeId", .key = "watchlist_type_id", .column = "watchlist_type_id"}),
    field(&MissAction::Action, {.name = "Action", .key = "action", .column = "action"}),
    field(&MissAction::UpdatedAt, {.name = "UpdatedAt", .column = "updated_at", .wire = Wire::none}));
// clang-format on

constexpr const auto& member_table(const WatchlistEntry*) { return kWatchlistEntryMembers; }
constexpr const auto& member_table(const WLEntry4Store*) { return kWLEntry4StoreMembers; }
constexpr const auto& member_table(const Watchlist*) { return kWatchlistMembers; }
constexpr const auto& member_table(const WatchlistType*) { return kWatchlistTypeMembers; }
constexpr const auto& member_table(const MissAction*) { return kMissActionMembers; }

}  // namespace brimvale::models
