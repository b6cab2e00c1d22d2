#include "models/json.hpp"

namespace brimvale::models {

// Only Action is checked: an empty RealmId or a zero TypeId passes. A body without the member and
// one with an empty string fail alike, since both leave Action empty.
util::Status validate(const MissAction& v) {
    if (!v.Action.empty()) return {};
    return util::fail(
        "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag");
}

}  // namespace brimvale::models
