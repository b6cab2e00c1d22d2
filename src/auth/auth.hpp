#pragma once
// Sessions (Redis) and permission levels ("_obj_attr").

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db.hpp"
#include "util/error.hpp"

namespace brimvale::auth {

namespace asio = boost::asio;

using PermissionLevel = std::int64_t;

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

// One row of the role-attribute table.
struct ObjAttr {
    std::string Obj;
    std::string Attr;
    std::string Val;
};

// Decodes a stored session record (JSON object, case-insensitive keys, text members only).
util::Result<Session> decodeSession(std::string_view json);
// The level of a role from its attribute rows, walked in the order received.
PermissionLevel levelFromAttrs(const std::vector<ObjAttr>& rows);

class Handler {
public:
    explicit Handler(db::Database& database) : db_(database) {}

    asio::awaitable<util::Result<Session>> CheckSession(std::string sessionId);
    asio::awaitable<util::Result<Session>> readSession(std::string sessionId);
    // The claim carries the request's deadline and its realm, already known from the login.
    asio::awaitable<util::Result<PermissionLevel>> GetPermissionLevel(std::string roleId, pg::Claim claim);
    asio::awaitable<util::Result<std::vector<ObjAttr>>> getRoleAttr(std::string roleId, pg::Claim claim);

private:
    db::Database& db_;
};

}  // namespace brimvale::auth
