/*
 * Converts the watchlist records to JSON and back. Writing is spelled out member by member, so the
 * order of the calls is the order on the wire. Reading is driven by tables that pair a wire name
 * with a record member: record_target turns a table into a target, and read_json runs the decoder
 * over it. A new member therefore needs both a row in the table and a call in the writer. Checking
 * required values is a separate step, validate, which read_json does not run.
 */
#include "models/json.hpp"

namespace brimvale::models {

namespace json = util::json;

namespace {

using json::opt_int;
using json::opt_string;

// UpdatedAt has no row, so a body cannot set it through this table. SubentryQty has one, although
// the record describes it as computed.
constexpr json::Member<WatchlistEntry> kEntryMembers[] = {
    {"watchlist_entry_id", json::member<&WatchlistEntry::Id>},
    {"watchlist_id", json::member<&WatchlistEntry::WatchlistId>},
    {"description", json::member<&WatchlistEntry::Description>},
    // Each element is base64 text; null elements stay empty.
    {"entry", json::base64_list_member<&WatchlistEntry::Entry>},
    {"subentry_qty", json::member<&WatchlistEntry::SubentryQty>},
    {"expire_date", json::member<&WatchlistEntry::ExpireDate>},
};

constexpr json::Member<Watchlist> kWatchlistMembers[] = {
    {"watchlist_id", json::member<&Watchlist::Id>},
    {"watchlist_type_id", json::member<&Watchlist::TypeId>},
    {"realm_id", json::member<&Watchlist::RealmId>},
    {"name", json::member<&Watchlist::Name>},
    {"description", json::member<&Watchlist::Description>},
    {"threshold", json::member<&Watchlist::Threshold>},
    {"action", json::member<&Watchlist::Action>},
    {"protected", json::member<&Watchlist::Protected>},
    {"ttl_days", json::member<&Watchlist::TTLDays>},
    {"entries", json::member<&Watchlist::Entries>},
};

// The wire name of TypeId is "watchlist_type_id", the same as in a watchlist; UpdatedAt has no row
// here either.
constexpr json::Member<MissAction> kMissActionMembers[] = {
    {"realm_id", json::member<&MissAction::RealmId>},
    {"watchlist_type_id", json::member<&MissAction::TypeId>},
    {"action", json::member<&MissAction::Action>},
};

}  // namespace

void write_json(json::Writer& w, const WatchlistEntry& v) {
    w.begin_object();
    opt_string(w, "watchlist_entry_id", v.Id);
    opt_string(w, "watchlist_id", v.WatchlistId);
    opt_string(w, "description", v.Description);
    // Absent and empty lists are both left out, so the wire does not keep the difference the
    // record makes. A list that holds one empty byte string is not empty and is written.
    if (v.Entry && !v.Entry->empty()) {
        w.key("entry");
        w.begin_array();
        for (const auto& bytes : *v.Entry) w.base64(bytes);
        w.end_array();
    }
    opt_int(w, "subentry_qty", v.SubentryQty);
    if (v.ExpireDate) {
        w.key("expire_date");
        w.time(*v.ExpireDate);
    }
    w.end_object();
}

void write_json(json::Writer& w, const Watchlist& v) {
    w.begin_object();
    opt_string(w, "watchlist_id", v.Id);
    opt_int(w, "watchlist_type_id", v.TypeId);
    opt_string(w, "realm_id", v.RealmId);
    opt_string(w, "name", v.Name);
    opt_string(w, "description", v.Description);
    // NaN is not 0, so it reaches the writer, which refuses it.
    if (v.Threshold != 0) {
        // Negative zero compares equal to 0 and is left out like plain zero.
        w.key("threshold");
        w.float32(v.Threshold);
    }
    opt_string(w, "action", v.Action);
    opt_int(w, "protected", v.Protected);
    opt_int(w, "ttl_days", v.TTLDays);
    // The key goes out first because a value follows in both branches: null for an absent list, []
    // for an empty one.
    w.key("entries");
    if (!v.Entries) {
        w.null();
    } else {
        w.begin_array();
        for (const auto& e : *v.Entries) write_json(w, e);
        w.end_array();
    }
    w.end_object();
}

void write_json(json::Writer& w, const WatchlistType& v) {
    w.begin_object();
    opt_int(w, "watchlist_type_id", v.Id);
    opt_string(w, "name", v.Name);
    opt_string(w, "description", v.Description);
    opt_string(w, "entries_mime_type", v.MimeType);
    w.end_object();
}

void write_json(json::Writer& w, const MissAction& v) {
    w.begin_object();
    opt_string(w, "realm_id", v.RealmId);
    opt_int(w, "watchlist_type_id", v.TypeId);
    opt_string(w, "action", v.Action);
    w.end_object();
}

// Serves an entry nested in another record, so the field it was asked for is passed along, unlike
// in the top-level targets below.
std::unique_ptr<json::Target> target_for(WatchlistEntry& out, const json::FieldRef& f) {
    return json::record_target(out, kEntryMembers, "WatchlistEntry", &f);
}

// The target fills `out` while the body is decoded, so the record must stay alive and in place
// until decoding ends.
std::unique_ptr<json::Target> json_target(Watchlist& out) {
    return json::record_target(out, kWatchlistMembers, "Watchlist");
}

std::unique_ptr<json::Target> json_target(MissAction& out) {
    return json::record_target(out, kMissActionMembers, "MissAction");
}

// Use `out` only when the returned status is a success.
util::Status read_json(std::string_view body, Watchlist& out) { return json::decode(body, json_target(out)); }

util::Status read_json(std::string_view body, MissAction& out) {
    return json::decode(body, json_target(out));
}

// Only Action is checked: an empty RealmId or a zero TypeId passes. A body without the member and
// one with an empty string fail alike, since both leave Action empty.
util::Status validate(const MissAction& v) {
    if (!v.Action.empty()) return {};
    return util::fail(
        "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag");
}

}  // namespace brimvale::models
