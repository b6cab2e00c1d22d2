#pragma once
// Sessions (Redis) and permission levels ("_obj_attr"), with the member tables of their records.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "pg/session.hpp"
#include "util/error.hpp"
#include "util/members.hpp"

namespace brimvale::auth {

namespace asio = boost::asio;

using PermissionLevel = std::int64_t;
// The level of an admin role, the highest there is: protected watchlists are for it alone.
inline constexpr PermissionLevel kAdminLevel = 3;

// The login session record another component keeps in Redis; read only.
struct Session {
    std::string SessionID;
    std::string Realm;
    std::string Status;
    std::string CreateTime;
    std::string UserName;
    std::string UserID;
    std::string AuditID;
    std::string RoleID;
    std::string UserIP;
    std::string UserAgent;
    std::string CsrfToken;
};

// clang-format off
inline constexpr auto kSessionMembers = util::members<Session>(
    {.type = "Session"},
    util::field(&Session::SessionID, {.name = "SessionID", .key = "sessionid"}),
    util::field(&Session::Realm, {.name = "Realm", .key = "realm"}),
    util::field(&Session::Status, {.name = "Status", .key = "status"}),
    util::field(&Session::CreateTime, {.name = "CreateTime", .key = "create_time"}),
    util::field(&Session::UserName, {.name = "UserName", .key = "username"}),
    util::field(&Session::UserID, {.name = "UserID", .key = "userid"}),
    util::field(&Session::AuditID, {.name = "AuditID", .key = "auditid"}),
    util::field(&Session::RoleID, {.name = "RoleID", .key = "roleid"}),
    util::field(&Session::UserIP, {.name = "UserIP", .key = "user_ip"}),
    util::field(&Session::UserAgent, {.name = "UserAgent", .key = "user_agent"}),
    util::field(&Session::CsrfToken, {.name = "CsrfToken", .key = "csrf_token"}));
// clang-format on
constexpr const auto& member_table(const Session*) { return kSessionMembers; }

// One row of the role-attribute table.
struct ObjAttr {
    std::string Obj;
    std::string Attr;
    std::string Val;
};

// clang-format off
inline constexpr auto kObjAttrMembers = util::members<ObjAttr>(
    {.type = "ObjAttr"},
    util::field(&ObjAttr::Obj, {.name = "Obj", .column = "obj", .wire = util::Wire::none}),
    util::field(&ObjAttr::Attr, {.name = "Attr", .column = "attr", .wire = util::Wire::none}),
    util::field(&ObjAttr::Val, {.name = "Val", .column = "val", .wire = util::Wire::none}));
// clang-format on
constexpr const auto& member_table(const ObjAttr*) { return kObjAttrMembers; }

// Decodes a stored session record (JSON object, case-insensitive keys, text members only).
util::Result<Session> decodeSession(std::string_view json);
// The level of a role from its attribute rows, walked in the order received.
PermissionLevel levelFromAttrs(const std::vector<ObjAttr>& rows);

class Handler {
public:
    explicit Handler(db::Database& database) : db_(database) {}

    // Sessions, read through the Redis client of the request's worker.
    asio::awaitable<util::Result<Session>> CheckSession(redis::Client& redis, std::string sessionId);
    asio::awaitable<util::Result<Session>> readSession(redis::Client& redis, std::string sessionId);
    // Sends the role lookup in the request's database session; the level is read with get(), so
    // the statements queued after it go to the database in the same round trip.
    pg::Pending<PermissionLevel> GetPermissionLevel(pg::Session& db, std::string roleId);
    // The rows of the role lookup, as records.
    static util::Result<std::vector<ObjAttr>> getRoleAttr(util::Result<pg::Rows> rows);

private:
    db::Database& db_;
};

}  // namespace brimvale::auth
