#include "service/adapter.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <type_traits>
#include <utility>

namespace brimvale::service {

namespace {

// A threshold text as the nearest float; anything that is not a finite number within single
// precision (empty, malformed, "NaN", out of range) gives 0, since the column could not hold it.
float parse_threshold(std::string_view text) {
    // std::from_chars takes no leading plus, so "+0.75" is stripped to "0.75". Another sign after
    // it must be refused here, or "+-1" would be read as -1.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return 0;
    }
    float v = 0;
    const char* last = text.data() + text.size();
    auto res = std::from_chars(text.data(), last, v);
    // Each test catches a different text: "1e40" is out of range for a float, "0.5x" leaves
    // res.ptr short of the end, and "inf" parses but is not finite.
    if (res.ec != std::errc{} || res.ptr != last || !std::isfinite(v)) return 0;
    return v;
}

// A retention text: a decimal integer with an optional sign; only positive values count.
std::int64_t parse_ttl_days(std::string_view text) {
    // A second sign needs no check of its own here: "+-5" becomes -5 and fails the v <= 0 test
    // below. "+30" gives 30 and "30d" gives 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    const char* last = text.data() + text.size();
    auto res = std::from_chars(text.data(), last, v);
    if (res.ec != std::errc{} || res.ptr != last || v <= 0) return 0;
    return v;
}

// Six decimals, so 0.7f, held as about 0.69999999, is written as "0.700000". The texts for NaN and
// the infinities do not come back as such: parse_threshold turns them into 0.
std::string format_threshold(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{:.6f}", static_cast<double>(v));
}

}  // namespace

namespace {
// A member of `Owner`: moved out of a spent one, copied out of a kept one.
template <class Owner, class T>
decltype(auto) take(T& member) {
    // Owner is what the caller's forwarding reference deduced: `const X&` for a kept object, where
    // Owner&& collapses to an lvalue reference, and plain X for a spent one, where it is X&&.
    // Callers must name it, since it cannot be deduced from the member.
    if constexpr (std::is_rvalue_reference_v<Owner&&>) {
        return std::move(member);
    } else {
        return static_cast<const T&>(member);
    }
}

template <class Adapter>
models::Watchlist watchlistModel(Adapter&& a) {
    models::Watchlist wl;
    wl.Id = take<Adapter>(a.Id);
    wl.TypeId = a.TypeId;
    wl.RealmId = take<Adapter>(a.RealmId);
    wl.Name = take<Adapter>(a.Name);
    wl.Description = take<Adapter>(a.Description);
    wl.Action = take<Adapter>(a.Action);
    wl.Protected = a.Protected;
    wl.Entries = take<Adapter>(a.Entries);
    // Zero or less counts as no time given, and the model keeps its default UpdatedAt.
    if (a.UpdatedAt > 0) wl.UpdatedAt = util::Time::from_unix(a.UpdatedAt);
    wl.Threshold = parse_threshold(a.Threshold);
    wl.TTLDays = parse_ttl_days(a.TTLDays);
    return wl;
}

template <class Adapter>
models::WatchlistEntry entryModel(Adapter&& a) {
    models::WatchlistEntry e;
    e.Id = take<Adapter>(a.Id);
    e.WatchlistId = take<Adapter>(a.WatchlistId);
    e.Description = take<Adapter>(a.Description);
    // Only 0 means no expire date, and fillFromEntry writes an absent date as 0 in turn. A
    // negative value, a time before 1970, is still set.
    if (a.ExpireDate != 0) e.ExpireDate = util::Time::from_unix(a.ExpireDate);
    if (a.UpdatedAt > 0) e.UpdatedAt = util::Time::from_unix(a.UpdatedAt);
    // An empty text still gives a present (empty) list: writes store "{}", never NULL.
    e.Entry.emplace();
    // The adapter has one text where the model has a list: "abc" becomes a list of one. In the
    // other direction fillFromEntry takes just the first element.
    if (!a.Entry.empty()) e.Entry->push_back(take<Adapter>(a.Entry));
    return e;
}
}  // namespace

models::Watchlist WatchlistAdapter::Model() const& { return watchlistModel(*this); }

// *this is an lvalue even in a && method, so without std::move the template would copy.
models::Watchlist WatchlistAdapter::Model() && { return watchlistModel(std::move(*this)); }

namespace {
template <class Watchlist>
void fillFromWatchlist(WatchlistAdapter& a, Watchlist&& wl) {
    a.Id = take<Watchlist>(wl.Id);
    a.TypeId = wl.TypeId;
    a.Action = take<Watchlist>(wl.Action);
    a.RealmId = take<Watchlist>(wl.RealmId);
    a.Name = take<Watchlist>(wl.Name);
    a.Description = take<Watchlist>(wl.Description);
    a.Entries = take<Watchlist>(wl.Entries);
    a.Protected = wl.Protected;
    a.UpdatedAt = wl.UpdatedAt.unix_sec;
    // The reverse of the parsing in watchlistModel: 0.5 becomes "0.500000" and 30 days become
    // "30", which Model() reads back as the same values.
    a.Threshold = format_threshold(wl.Threshold);
    a.TTLDays = std::to_string(wl.TTLDays);
}
}  // namespace

WatchlistAdapter* WatchlistAdapter::FromWatchlist(const models::Watchlist& wl) {
    fillFromWatchlist(*this, wl);
    return this;
}

WatchlistAdapter* WatchlistAdapter::FromWatchlist(models::Watchlist&& wl) {
    fillFromWatchlist(*this, std::move(wl));
    return this;
}

models::WatchlistEntry WatchlistEntryAdapter::Model() const& { return entryModel(*this); }

models::WatchlistEntry WatchlistEntryAdapter::Model() && { return entryModel(std::move(*this)); }

namespace {
// One filling for both a kept record (copied) and a spent one (its texts moved).
template <class Entry>
void fillFromEntry(WatchlistEntryAdapter& a, Entry&& e) {
    // Links first: they are made from the ids, which a spent record gives away below.
    if (e.SubentryQty > 0) {
        // With WatchlistId "w1", Id "e7" and two subentries, the links end in w1/e7/0 and w1/e7/1.
        // The count is positive here, so the cast below cannot wrap.
        a.Links.clear();
        a.Links.reserve(static_cast<std::size_t>(e.SubentryQty));
        for (std::int64_t i = 0; i < e.SubentryQty; ++i)
            a.Links.push_back(fmt::format("/api/watchlist/facial/entry/{}/{}/{}", e.WatchlistId, e.Id, i));
    }
    a.ExpireDate = e.ExpireDate ? e.ExpireDate->unix_sec : 0;
    a.UpdatedAt = e.UpdatedAt.unix_sec;
    a.Id = take<Entry>(e.Id);
    a.WatchlistId = take<Entry>(e.WatchlistId);
    a.Description = take<Entry>(e.Description);
    // The list may be absent or empty; both are ruled out before front() is called, and either
    // gives an empty text.
    a.Entry = e.Entry && !e.Entry->empty() ? take<Entry>(e.Entry->front()) : std::string();
}
}  // namespace

WatchlistEntryAdapter* WatchlistEntryAdapter::FromEntry(const models::WatchlistEntry& e) {
    fillFromEntry(*this, e);
    return this;
}

WatchlistEntryAdapter* WatchlistEntryAdapter::FromEntry(models::WatchlistEntry&& e) {
    fillFromEntry(*this, std::move(e));
    return this;
}

WatchlistEntryAdapter* WatchlistEntryAdapter::FromFacialEntry(const models::WatchlistEntry& e) {
    FromEntry(e);
    // Has to follow FromEntry, which would fill the text again; links and the other fields stay.
    Entry.clear();
    return this;
}

WatchlistEntryAdapter* WatchlistEntryAdapter::FromFacialEntry(models::WatchlistEntry&& e) {
    FromEntry(std::move(e));
    Entry.clear();
    return this;
}

WatchlistEntryAdapter NewEntryAdapter(const models::WatchlistEntry& e) {
    WatchlistEntryAdapter a;
    a.FromEntry(e);
    return a;
}

models::WLEntry4Store convertEntry4Store(const models::WatchlistEntry& e) {
    return util::copy_columns<models::WLEntry4Store>(e);
}

std::vector<WatchlistEntryAdapter> EntryListAdapter(const std::vector<models::WatchlistEntry>& list) {
    std::vector<WatchlistEntryAdapter> out;
    out.reserve(list.size());
    for (const auto& e : list) out.push_back(NewEntryAdapter(e));
    return out;
}

// Fills default-built adapters in place. The list keeps its length, but its records have given up
// their ids and texts and should not be used as entries afterwards.
std::vector<WatchlistEntryAdapter> EntryListAdapter(std::vector<models::WatchlistEntry>&& list) {
    std::vector<WatchlistEntryAdapter> out(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) out[i].FromEntry(std::move(list[i]));
    return out;
}

std::vector<WatchlistAdapter> WLListAdapter(const std::vector<models::Watchlist>& list) {
    std::vector<WatchlistAdapter> out;
    out.reserve(list.size());
    for (const auto& wl : list) out.emplace_back().FromWatchlist(wl);
    return out;
}

std::vector<WatchlistAdapter> WLListAdapter(std::vector<models::Watchlist>&& list) {
    std::vector<WatchlistAdapter> out;
    out.reserve(list.size());
    for (auto& wl : list) out.emplace_back().FromWatchlist(std::move(wl));
    // The records left are spent, so the caller gets back an empty list, not hollow ones.
    list.clear();
    return out;
}

}  // namespace brimvale::service
