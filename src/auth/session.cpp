#include "auth/auth.hpp"
#include "util/json.hpp"
#include "util/json_members.hpp"

namespace brimvale::auth {

util::Result<Session> decodeSession(std::string_view json) {
    Session s;
    if (auto st = util::json::decode(json, util::json::json_target(s), util::json::Source::stored); !st)
        return util::fail(std::move(st).error());
    return s;
}

}  // namespace brimvale::auth
