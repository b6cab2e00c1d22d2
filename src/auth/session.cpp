/*
 * Decodes a stored session record by handing the JSON reader a table of keys and destination
 * strings.
 */
#include <array>

#include "auth/auth.hpp"
#include "util/json.hpp"

namespace brimvale::auth {

util::Result<Session> decodeSession(std::string_view json) {
    Session s;
    // The pointers aim into the local record, so it must outlive the read; a new member needs a
    // row and a larger count.
    const std::array<std::pair<std::string_view, std::string*>, 11> fields{{
        {"sessionid", &s.SessionID},
        {"realm", &s.Realm},
        {"status", &s.Status},
        {"create_time", &s.CreateTime},
        {"username", &s.UserName},
        {"userid", &s.UserID},
        {"auditid", &s.AuditID},
        {"roleid", &s.RoleID},
        {"user_ip", &s.UserIP},
        {"user_agent", &s.UserAgent},
        {"csrf_token", &s.CsrfToken},
    }};
    if (auto st = util::json::read_string_fields(json, fields, "Session"); !st) return util::fail(std::move(st).error());
    return s;
}

}  // namespace brimvale::auth
