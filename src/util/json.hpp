#pragma once
// Our JSON writer (the output rules are exact) and the request-body reader: the one include for
// JSON. The writer is in util/json_writer.hpp, the document parser in util/json_parser.hpp and the
// decoder that maps a text onto a record in util/json_decoder.hpp.
//
// Writing: a Writer appends to one std::string; commas are placed automatically.
//
//     std::string out;
//     util::json::Writer w(out);
//     w.begin_object(); w.key("name"); w.string(name); w.end_object();
//     if (w.failed()) ...  // a value could not be encoded (a non-finite float, a time out of range)
//
// Reading: decode() maps a body onto a record while it is parsed, through the record's member
// table, written once per record type:
//
//     static constexpr util::json::Member<MissAction> kMembers[] = {
//         {"realm_id", util::json::member<&MissAction::RealmId>},
//         {"watchlist_type_id", util::json::member<&MissAction::TypeId>},
//         {"action", util::json::member<&MissAction::Action>},
//     };
//     return util::json::decode(body, out, kMembers, "MissAction");
//
// No document is built: a member's value goes straight into its field and everything else is
// parsed and dropped, so a body costs the record it fills, not a tree of every value in it.
//
// Rules: one JSON value is read from the start of the body, whatever follows is not looked at (a
// record we keep is read as a whole text instead, see Source::stored); keys match without regard
// to ASCII letter case; unknown keys are ignored; a later duplicate wins; null leaves a text or
// number member untouched and resets an optional or a list; a null document leaves the whole
// record untouched (success); anything but an object or null fails. Types are
// strict: text members take JSON strings; int64 members take numbers without fraction or exponent
// that fit 64 bits; float members take any number within single precision (rounded from the
// decimal text); util::Time members take RFC 3339 strings and keep the offset; base64_member and
// base64_list_member read byte strings. A syntax error anywhere in the value is reported before
// the first member of the wrong type, which is reported before the ones after it. Bounds no
// request of ours comes near refuse a body as they are met: nesting deeper than 64 levels, an
// object of more than kMaxMembers members, an array of more than kMaxItems items, and more than
// kMaxListValues values taken into the record's lists in all.
//
// parse() builds the document instead (a small DOM that keeps each number's own text), for
// callers that need the document itself.
//
// Error texts read like `json: cannot decode string into field "threshold" of type float32`.

#include "util/json_decoder.hpp"
#include "util/json_parser.hpp"
#include "util/json_writer.hpp"
