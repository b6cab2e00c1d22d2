#pragma once
// Record-form JSON of the models: writing (member order, omission rules, base64, RFC 3339) and
// reading request bodies (one value, case-insensitive keys, strict types).

#include <memory>
#include <string>
#include <string_view>

#include "models/models.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace brimvale::models {

void write_json(util::json::Writer& w, const WatchlistEntry& v);
void write_json(util::json::Writer& w, const Watchlist& v);
void write_json(util::json::Writer& w, const WatchlistType& v);
void write_json(util::json::Writer& w, const MissAction& v);

// Decode a request body into a fresh record (record form). Errors describe the decoding failure.
util::Status read_json(std::string_view body, Watchlist& out);
util::Status read_json(std::string_view body, MissAction& out);
// The same record as the target of a body decoded as it arrives (util::json::Decoder).
std::unique_ptr<util::json::Target> json_target(Watchlist& out);
std::unique_ptr<util::json::Target> json_target(MissAction& out);

// The record-form target of one entry, for member tables that hold entries (the adapters).
std::unique_ptr<util::json::Target> target_for(WatchlistEntry& out, const util::json::FieldRef& f);

// The required-field check of a MissAction read from a request:
// "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag".
util::Status validate(const MissAction& v);

// "%+v" renderings for log lines: {Id:... TypeId:1 ...} with members in field order; absent lists
// print "[]", byte strings as their byte values "[97 98]", absent times "<nil>". A MissAction's
// rendering starts with "&".
std::string format_plus_v(const Watchlist& v);
std::string format_plus_v(const WatchlistEntry& v);
std::string format_plus_v(const MissAction& v);
// The same renderings appended to `out`, a std::string or a util::LogLine (a log line that holds
// a long text once).
template <class Out>
void append_plus_v(Out& out, const Watchlist& v);
template <class Out>
void append_plus_v(Out& out, const WatchlistEntry& v);
template <class Out>
void append_plus_v(Out& out, const MissAction& v);

}  // namespace brimvale::models
