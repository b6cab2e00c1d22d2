#pragma once
// The adapter (caller) forms of watchlists and entries and their conversions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/models.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brimvale::service {

struct WatchlistAdapter {
    std::string Id;
    std::int64_t TypeId = 0;
    std::string RealmId;  // not on the wire
    std::string Name;
    std::string Description;
    std::string Threshold;  // text
    std::string Action;
    std::int64_t UpdatedAt = 0;  // Unix seconds, always written
    std::int64_t Protected = 0;  // not on the wire
    std::string TTLDays;         // text
    std::optional<std::vector<models::WatchlistEntry>> Entries;  // record form; null when absent

    models::Watchlist Model() const&;
    models::Watchlist Model() &&;  // takes the adapter's texts
    WatchlistAdapter* FromWatchlist(const models::Watchlist& wl);
    WatchlistAdapter* FromWatchlist(models::Watchlist&& wl);  // takes the record's texts
};

struct WatchlistEntryAdapter {
    std::string Id;
    std::string WatchlistId;
    std::string Description;
    std::string Entry;               // text
    std::vector<std::string> Links;  // omitted when empty
    std::int64_t ExpireDate = 0;     // Unix seconds, omitted when 0
    std::int64_t UpdatedAt = 0;      // Unix seconds, omitted when 0

    models::WatchlistEntry Model() const&;
    models::WatchlistEntry Model() &&;  // takes the adapter's texts
    WatchlistEntryAdapter* FromEntry(const models::WatchlistEntry& e);
    WatchlistEntryAdapter* FromEntry(models::WatchlistEntry&& e);  // takes the record's texts
    WatchlistEntryAdapter* FromFacialEntry(const models::WatchlistEntry& e);
};

WatchlistEntryAdapter NewEntryAdapter(const models::WatchlistEntry& e);
models::WLEntry4Store convertEntry4Store(const models::WatchlistEntry& e);
std::vector<WatchlistEntryAdapter> EntryListAdapter(const std::vector<models::WatchlistEntry>& list);
// Takes the records' texts.
std::vector<WatchlistEntryAdapter> EntryListAdapter(std::vector<models::WatchlistEntry>&& list);
std::vector<WatchlistAdapter> WLListAdapter(const std::vector<models::Watchlist>& list);
// The same, taking the records' texts and entries rather than copying them.
std::vector<WatchlistAdapter> WLListAdapter(std::vector<models::Watchlist>&& list);

void write_json(util::json::Writer& w, const WatchlistAdapter& v);
void write_json(util::json::Writer& w, const WatchlistEntryAdapter& v);
util::Status read_json(std::string_view body, WatchlistAdapter& out);
util::Status read_json(std::string_view body, WatchlistEntryAdapter& out);
// The same record as the target of a body decoded as it arrives (util::json::Decoder).
std::unique_ptr<util::json::Target> json_target(WatchlistAdapter& out);
std::unique_ptr<util::json::Target> json_target(WatchlistEntryAdapter& out);

std::string format_plus_v(const WatchlistAdapter& v);
// The same rendering appended to `out`, a std::string or a util::LogLine.
template <class Out>
void append_plus_v(Out& out, const WatchlistAdapter& v);

}  // namespace brimvale::service
