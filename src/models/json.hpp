#pragma once
// Record-form JSON of the models, from their member tables: writing (member order, omission
// rules, base64, RFC 3339) and reading request bodies (one value, case-insensitive keys, strict
// types); and the "%+v" renderings of log lines (models/format.hpp).
//
//     util::json::Writer w(out);
//     models::write_json(w, watchlist);
//     util::Status st = models::read_json(body, watchlist);
//     std::unique_ptr<util::json::Target> t = models::json_target(missAction);  // for a Decoder
//     std::string shown = models::format_plus_v(watchlist);  // {Id:... TypeId:1 ...}

#include "models/format.hpp"
#include "models/models.hpp"
#include "util/error.hpp"
#include "util/json.hpp"
#include "util/json_members.hpp"

namespace brimvale::models {

using util::json::json_target;
using util::json::read_json;
using util::json::target_for;
using util::json::write_json;

// The required-field check of a MissAction read from a request:
// "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag".
util::Status validate(const MissAction& v);

}  // namespace brimvale::models
