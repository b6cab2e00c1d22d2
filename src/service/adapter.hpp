#pragma once
// The adapter (caller) forms of watchlists and entries, their member tables and their conversions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/format.hpp"
#include "models/json.hpp"
#include "models/models.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_members.hpp"
#include "util/members.hpp"

namespace brimvale::service {

struct WatchlistAdapter {
    std::string Id;
    std::int64_t TypeId = 0;
    std::string RealmId;
    std::string Name;
    std::string Description;
    std::string Threshold;  // text
    std::string Action;
    std::int64_t UpdatedAt = 0;  // Unix seconds
    std::int64_t Protected = 0;
    std::string TTLDays;                                         // text
    std::optional<std::vector<models::WatchlistEntry>> Entries;  // record form

    models::Watchlist Model() const&;
    models::Watchlist Model() &&;  // takes the adapter's texts
    WatchlistAdapter* FromWatchlist(const models::Watchlist& wl);
    WatchlistAdapter* FromWatchlist(models::Watchlist&& wl);  // takes the record's texts
};

struct WatchlistEntryAdapter {
    std::string Id;
    std::string WatchlistId;
    std::string Description;
    std::string Entry;  // text
    std::vector<std::string> Links;
    std::int64_t ExpireDate = 0;  // Unix seconds
    std::int64_t UpdatedAt = 0;   // Unix seconds

    models::WatchlistEntry Model() const&;
    models::WatchlistEntry Model() &&;  // takes the adapter's texts
    WatchlistEntryAdapter* FromEntry(const models::WatchlistEntry& e);
    WatchlistEntryAdapter* FromEntry(models::WatchlistEntry&& e);  // takes the record's texts
    WatchlistEntryAdapter* FromFacialEntry(const models::WatchlistEntry& e);
    WatchlistEntryAdapter* FromFacialEntry(models::WatchlistEntry&& e);  // takes the record's texts
};

// Adapters have no columns: they are made from records, never read from rows.
// clang-format off
inline constexpr auto kWatchlistAdapterMembers = util::members<WatchlistAdapter>(
    {.type = "WatchlistAdapter"},
    util::field(&WatchlistAdapter::Id, {.name = "Id", .key = "watchlist_id"}),
    util::field(&WatchlistAdapter::TypeId, {.name = "TypeId", .key = "watchlist_type_id"}),
    util::field(&WatchlistAdapter::RealmId, {.name = "RealmId", .wire = util::Wire::none}),
    util::field(&WatchlistAdapter::Name, {.name = "Name", .key = "name"}),
    util::field(&WatchlistAdapter::Description, {.name = "Description", .key = "description"}),
    util::field(&WatchlistAdapter::Threshold, {.name = "Threshold", .key = "threshold"}),
    util::field(&WatchlistAdapter::Action, {.name = "Action", .key = "action"}),
    util::field(&WatchlistAdapter::UpdatedAt, {.name = "UpdatedAt", .key = "updated_at", .wire = util::Wire::always}),
    util::field(&WatchlistAdapter::Protected, {.name = "Protected", .wire = util::Wire::none}),
    util::field(&WatchlistAdapter::TTLDays, {.name = "TTLDays", .key = "ttl_days"}),
    util::field(&WatchlistAdapter::Entries, {.name = "Entries", .key = "entries", .wire = util::Wire::always}));

inline constexpr auto kWatchlistEntryAdapterMembers = util::members<WatchlistEntryAdapter>(
    {.type = "WatchlistEntryAdapter"},
    util::field(&WatchlistEntryAdapter::Id, {.name = "Id", .key = "watchlist_entry_id"}),
    util::field(&WatchlistEntryAdapter::WatchlistId, {.name = "WatchlistId", .key = "watchlist_id"}),
    util::field(&WatchlistEntryAdapter::Description, {.name = "Description", .key = "description"}),
    util::field(&WatchlistEntryAdapter::Entry, {.name = "Entry", .key = "entry"}),
    util::field(&WatchlistEntryAdapter::Links, {.name = "Links", .key = "links"}),
    util::field(&WatchlistEntryAdapter::ExpireDate, {.name = "ExpireDate", .key = "expire_date"}),
    util::field(&WatchlistEntryAdapter::UpdatedAt, {.name = "UpdatedAt", .key = "updated_at"}));
// clang-format on

constexpr const auto& member_table(const WatchlistAdapter*) { return kWatchlistAdapterMembers; }
constexpr const auto& member_table(const WatchlistEntryAdapter*) { return kWatchlistEntryAdapterMembers; }

// JSON (write_json, read_json, json_target) and "%+v" renderings (append_plus_v, format_plus_v)
// of the adapters, from their tables.
using models::append_plus_v;
using models::format_plus_v;
using util::json::json_target;
using util::json::read_json;
using util::json::write_json;

WatchlistEntryAdapter NewEntryAdapter(const models::WatchlistEntry& e);
models::WLEntry4Store convertEntry4Store(const models::WatchlistEntry& e);
std::vector<WatchlistEntryAdapter> EntryListAdapter(const std::vector<models::WatchlistEntry>& list);
// Takes the records' texts.
std::vector<WatchlistEntryAdapter> EntryListAdapter(std::vector<models::WatchlistEntry>&& list);
std::vector<WatchlistAdapter> WLListAdapter(const std::vector<models::Watchlist>& list);
// The same, taking the records' texts and entries rather than copying them.
std::vector<WatchlistAdapter> WLListAdapter(std::vector<models::Watchlist>&& list);

}  // namespace brimvale::service
