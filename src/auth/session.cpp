#include <array>

#include "auth/auth.hpp"
#include "util/json.hpp"

namespace brimvale::auth {

util::Result<Session> decodeSession(std::string_view json) {
    Session s;
    std::array<std::pair<std::string_view, std::string*>, kSessionMembers.size> fields;
    std::size_t i = 0;
    kSessionMembers.for_each([&](const auto& m) { fields[i++] = {m.names.key, &m.of(s)}; });
    if (auto st = util::json::read_string_fields(json, fields, kSessionMembers.names.type); !st)
        return util::fail(std::move(st).error());
    return s;
}

}  // namespace brimvale::auth
