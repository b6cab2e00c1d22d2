#include "models/json.hpp"

namespace brimvale::models {

namespace json = util::json;

namespace {

void opt_string(json::Writer& w, std::string_view key, const std::string& v) {
    if (v.empty()) return;
    w.key(key);
    w.string(v);
}

void opt_int(json::Writer& w, std::string_view key, std::int64_t v) {
    if (v == 0) return;
    w.key(key);
    w.int64(v);
}

// Each element of "entry" is base64 text; null elements stay empty.
util::Status read_entry_bytes(const json::Value& v, WatchlistEntry& rec, const json::FieldRef& f) {
    if (v.is_null()) {
        rec.Entry.reset();
        return {};
    }
    if (v.kind != json::Value::Kind::array) return std::unexpected(json::type_error(v, f, "[][]byte"));
    std::vector<std::string> list(v.items.size());
    for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (auto st = json::read_base64(v.items[i], list[i], f); !st) return st;
    }
    rec.Entry = std::move(list);
    return {};
}

constexpr json::Member<WatchlistEntry> kEntryMembers[] = {
    {"watchlist_entry_id", json::member<&WatchlistEntry::Id>},
    {"watchlist_id", json::member<&WatchlistEntry::WatchlistId>},
    {"description", json::member<&WatchlistEntry::Description>},
    {"entry", read_entry_bytes},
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

constexpr json::Member<MissAction> kMissActionMembers[] = {
    {"realm_id", json::member<&MissAction::RealmId>},
    {"watchlist_type_id", json::member<&MissAction::TypeId>},
    {"action", json::member<&MissAction::Action>},
};

template <class Record, std::size_t N>
util::Status read_body(std::string_view body, Record& out, const json::Member<Record> (&members)[N],
                       std::string_view type_name) {
    auto doc = json::parse(body);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return json::read_object(*doc, out, members, type_name);
}

}  // namespace

void write_json(json::Writer& w, const WatchlistEntry& v) {
    w.begin_object();
    opt_string(w, "watchlist_entry_id", v.Id);
    opt_string(w, "watchlist_id", v.WatchlistId);
    opt_string(w, "description", v.Description);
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
        w.key("threshold");
        w.float32(v.Threshold);
    }
    opt_string(w, "action", v.Action);
    opt_int(w, "protected", v.Protected);
    opt_int(w, "ttl_days", v.TTLDays);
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

util::Status read_value(const json::Value& v, WatchlistEntry& out, const json::FieldRef& f) {
    return json::read_object(v, out, kEntryMembers, "WatchlistEntry", &f);
}

util::Status read_json(std::string_view body, Watchlist& out) {
    return read_body(body, out, kWatchlistMembers, "Watchlist");
}

util::Status read_json(std::string_view body, MissAction& out) {
    return read_body(body, out, kMissActionMembers, "MissAction");
}

util::Status validate(const MissAction& v) {
    if (!v.Action.empty()) return {};
    return util::fail(
        "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag");
}

}  // namespace brimvale::models
