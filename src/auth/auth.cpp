#include "auth/auth.hpp"

#include <fmt/format.h>

#include "pg/row_reader.hpp"
#include "util/strconv.hpp"

namespace brimvale::auth {

namespace sql {
constexpr std::string_view getRoleAttr =
    R"(SELECT * FROM "_obj_attr"  WHERE (obj = $1 AND attr IN ('IS_ADMIN_ROLE','WL_PERM_LEVEL')))";
}

PermissionLevel levelFromAttrs(const std::vector<ObjAttr>& rows) {
    PermissionLevel level = 0;
    for (const auto& row : rows) {
        if (row.Attr == "IS_ADMIN_ROLE") {
            if (row.Val == "1") return kAdminLevel;
        } else if (row.Attr == "WL_PERM_LEVEL") {
            auto v = util::parse_int(row.Val, 10, 64);
            level = v.ok() && v.value >= 0 && v.value <= kAdminLevel ? v.value : 0;
        }
    }
    return level;
}

asio::awaitable<util::Result<Session>> Handler::readSession(redis::Client& redis, std::string sessionId) {
    auto value = co_await redis.get("SESSION:" + sessionId);
    if (!value) co_return util::fail("Error reading session data: " + value.error().message());
    if (!*value) co_return Session{};
    auto session = decodeSession(**value);
    if (!session) co_return util::fail("Error unmarhaling session json: " + session.error().message());
    session->SessionID = std::move(sessionId);
    co_return std::move(*session);
}

asio::awaitable<util::Result<Session>> Handler::CheckSession(redis::Client& redis, std::string sessionId) {
    auto session = co_await readSession(redis, sessionId);
    if (!session) co_return session;
    if (session->SessionID.empty()) co_return util::fail("Session not found");
    if (session->Status != "LoggedIn") co_return util::fail("Not logged in");
    if (session->Realm.empty())
        co_return util::fail(fmt::format("Invalid session {}: empty realm", sessionId));
    co_return session;
}

util::Result<std::vector<ObjAttr>> Handler::getRoleAttr(util::Result<pg::Rows> rows) {
    if (!rows) return util::fail(std::move(rows).error().wrap("get obj attr"));
    const pg::RowReader<ObjAttr> reader(*rows);
    std::vector<ObjAttr> out(static_cast<std::size_t>(rows->size()));
    for (int r = 0; r < rows->size(); ++r) {
        if (auto st = reader.read(r, out[static_cast<std::size_t>(r)]); !st)
            return util::fail(std::move(st).error().wrap("get obj attr"));
    }
    return out;
}

pg::Pending<PermissionLevel> Handler::GetPermissionLevel(pg::Session& db, std::string roleId) {
    pg::Params params;
    params.text(std::move(roleId));
    auto ticket = db.send(sql::getRoleAttr, std::move(params));
    return pg::Pending<PermissionLevel>(db, std::move(ticket),
                                        [](util::Result<pg::Rows> rows) -> util::Result<PermissionLevel> {
                                            auto attrs = getRoleAttr(std::move(rows));
                                            if (!attrs) return util::fail(std::move(attrs).error());
                                            return levelFromAttrs(*attrs);
                                        });
}

}  // namespace brimvale::auth
