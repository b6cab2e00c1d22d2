// Authentication end to end: session cookies against real Redis records, the login header,
// and permission levels from real "_obj_attr" rows.

#include <signal.h>

#include <fstream>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

class Auth : public ServiceSuite {
protected:
    // A realm with an unprotected and a protected watchlist, to read a caller's level from
    // the answers: 0 cannot read, 1 cannot write, 2 cannot reach protected, 3 can.
    struct Probe {
        // open and locked hold watchlist ids, ready to be put into a request path.
        std::string realm, open, locked;
    };
    static Probe probeRealm(std::string realm = uniqueId("realm")) {
        Probe p{realm, insertWatchlist(realm, "open"), insertWatchlist(realm, "locked", 1)};
        return p;
    }
    static int levelOf(const Probe& p, const Headers& login) {
        auto read = http_request(port(), "GET", "/api/watchlist/watchlist/" + p.open, login);
        if (read.status == 401) return 0;
        EXPECT_EQ(read.status, 200) << read.body;
        auto write =
            http_request(port(), "DELETE", "/api/watchlist/watchlist/no-such-" + uniqueId("wl"), login);
        if (write.status == 401) return 1;
        EXPECT_EQ(write.status, 404) << write.body;
        auto locked = http_request(port(), "GET", "/api/watchlist/watchlist/" + p.locked, login);
        return locked.status == 200 ? 3 : 2;
    }
    static std::string session(const std::string& realm, const std::string& roleId,
                               const std::string& status = "LoggedIn") {
        return R"({"sessionid":"ignored","realm":")" + realm + R"(","status":")" + status +
               R"(","roleid":")" + roleId + R"(","username":"u"})";
    }
    static Headers cookie(const std::string& value) { return {{"Cookie", value}}; }
};

TEST_F(Auth, SessionCookieGivesRealmRoleAndLevel) {
    Probe p = probeRealm();
    const std::string sid = uniqueId("sid");
    // The Redis key is the prefix SESSION: followed by the id the cookie carries; the sessionid
    // member inside the record plays no part in finding it.
    redis_set("SESSION:" + sid, session(p.realm, role(2)));
    EXPECT_EQ(levelOf(p, cookie("PHPSESSID=" + sid)), 2);
    // The record's realm decides, not the headers.
    auto list = http_request(port(), "GET", "/api/watchlist/watchlist", cookie("PHPSESSID=" + sid));
    EXPECT_NE(list.body.find(p.open), std::string::npos) << list.body;
}

TEST_F(Auth, CookieRulesAndSessionRecords) {
    Probe p = probeRealm();
    const std::string r2 = role(2);
    const std::string base = uniqueId("sid");
    redis_set("SESSION:" + base + "+plus", session(p.realm, r2));
    redis_set("SESSION:" + base + " space", session(p.realm, r2));
    redis_set("SESSION:" + base + "-lower", session(p.realm, r2, "loggedin"));
    redis_set("SESSION:" + base + "-norole", session(p.realm, ""));
    redis_set("SESSION:" + base + "-norealm", session("", r2));
    redis_set("SESSION:" + base + "-upper",
              R"({"REALM":")" + p.realm + R"(","Status":"LoggedIn","RoleId":")" + r2 + R"("})");
    redis_set("SESSION:" + base + "-notjson", "LoggedIn");
    redis_set("SESSION:" + base + "-wrongtype",
              R"({"realm":")" + p.realm + R"(","status":"LoggedIn","roleid":5})");
    redis_set("SESSION:" + base + "-null", "null");
    redis_set("SESSION:" + base + "-quoted", session(p.realm, r2));

    struct Case {
        std::string cookieHeader;
        int status;  // of reading the unprotected watchlist
    } cases[] = {
        {"PHPSESSID=" + base + "%2Bplus", 200},  // %2B is a plus sign
        {"PHPSESSID=" + base + "+space", 200},   // a plain plus is a blank
        {"PHPSESSID=" + base + "%zzplus", 401},  // broken escape: empty id
        {"PHPSESSID=" + base + "-lower", 401},   // status compared case-sensitively
        {"PHPSESSID=" + base + "-norole", 401},     {"PHPSESSID=" + base + "-norealm", 401},
        {"PHPSESSID=" + base + "-upper", 200},  // keys in other letter cases
        {"PHPSESSID=" + base + "-notjson", 401},    {"PHPSESSID=" + base + "-wrongtype", 401},
        {"PHPSESSID=" + base + "-null", 401},        // a stored null is an empty record: not logged in
        {"PHPSESSID=\"" + base + "-quoted\"", 200},  // quotes around the value are removed
        {"PHPSESSID=missing-" + base, 401},         {"other=1; PHPSESSID=" + base + "-quoted", 200},
    };
    for (const auto& k : cases) {
        auto r = http_request(port(), "GET", "/api/watchlist/watchlist/" + p.open, cookie(k.cookieHeader));
        EXPECT_EQ(r.status, k.status) << k.cookieHeader << " -> " << r.body;
        if (r.status == 401) {
            EXPECT_EQ(r.body, R"({"code":401,"error":"Unauthorized"})");
        }
    }
}

TEST_F(Auth, CookieWinsOverHeaderEvenWhenEmpty) {
    Probe p = probeRealm();
    Caller header{p.realm, role(2)};
    for (std::string c :
         {"PHPSESSID=missing-" + uniqueId("sid"), std::string("PHPSESSID="), std::string("PHPSESSID")}) {
        auto r =
            http_request(port(), "GET", "/api/watchlist/watchlist/" + p.open, headerLogin(header, cookie(c)));
        EXPECT_EQ(r.status, 401) << c;
    }
    // A malformed cookie value counts as absent: the header path is taken.
    auto r = http_request(port(), "GET", "/api/watchlist/watchlist/" + p.open,
                          headerLogin(header, cookie("PHPSESSID=a\\b")));
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(Auth, LoginHeaderMustMatchExactly) {
    Probe p = probeRealm();
    const std::string r2 = role(2);
    struct Case {
        std::string value;
        int status;
    } cases[] = {{kLoginHeader, 200},
                 {std::string(kLoginHeader) + "x", 401},
                 {"", 401},
                 {std::string(kLoginHeader).substr(1), 401}};
    for (const auto& k : cases) {
        Headers h{{"X-session", k.value}, {"X-realmid", p.realm}, {"X-roleid", r2}};
        auto r = http_request(port(), "GET", "/api/watchlist/watchlist/" + p.open, h);
        EXPECT_EQ(r.status, k.status) << "'" << k.value << "'";
    }
}

TEST_F(Auth, HeaderPathDefaultsRealmAndRole) {
    const std::string realm = "00000000-0000-0000-0000-000000000054";
    const std::string defRole = "00000000-0000-0000-0000-000000000035";
    sql_exec("DELETE FROM \"_obj_attr\" WHERE obj = " + sql_literal(defRole));
    sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(defRole) +
             ", 'WL_PERM_LEVEL', '1')");
    const std::string name = uniqueId("default-realm-wl");
    const std::string id = insertWatchlist(realm, name);
    for (Headers h : {Headers{{"X-session", kLoginHeader}},
                      Headers{{"X-session", kLoginHeader}, {"X-realmid", ""}, {"X-roleid", ""}}}) {
        auto r = http_request(port(), "GET", "/api/watchlist/watchlist/" + id, h);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_NE(r.body.find(name), std::string::npos);
    }
    sql_exec("DELETE FROM \"_obj_attr\" WHERE obj = " + sql_literal(defRole));
}

TEST_F(Auth, PermissionLevelsFromRoleAttributes) {
    Probe p = probeRealm();
    using Rows = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        Rows attrs;
        int level;
    } cases[] = {
        {{{"WL_PERM_LEVEL", "2"}}, 2},
        {{{"WL_PERM_LEVEL", "+2"}}, 2},
        {{{"WL_PERM_LEVEL", "002"}}, 2},
        {{{"WL_PERM_LEVEL", "1"}}, 1},
        {{{"WL_PERM_LEVEL", "7"}}, 0},
        {{{"WL_PERM_LEVEL", "-1"}}, 0},
        {{{"WL_PERM_LEVEL", " 2"}}, 0},
        {{{"WL_PERM_LEVEL", ""}}, 0},
        {{}, 0},
        {{{"IS_ADMIN_ROLE", "1"}, {"WL_PERM_LEVEL", "0"}}, 3},
        {{{"IS_ADMIN_ROLE", "true"}, {"WL_PERM_LEVEL", "1"}}, 1},
        {{{"IS_ADMIN_ROLE", "01"}}, 0},
        {{{"OTHER_ATTR", "3"}}, 0},
    };
    for (const auto& k : cases) {
        const std::string id = uniqueId("role");
        for (const auto& [attr, val] : k.attrs)
            sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(id) + ", " +
                     sql_literal(attr) + ", " + sql_literal(val) + ")");
        Caller c{p.realm, id};
        EXPECT_EQ(levelOf(p, headerLogin(c)), k.level)
            << (k.attrs.empty() ? "no rows" : k.attrs[0].first + "=" + k.attrs[0].second);
    }
}

TEST_F(Auth, LaterLevelRowReplacesEarlierInServerOrder) {
    Probe p = probeRealm();
    // Rows come back in the order the server sends them: insertion order for a fresh heap table.
    const std::string a = uniqueId("role"), b = uniqueId("role");
    sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(a) +
             ", 'WL_PERM_LEVEL', '3'), (" + sql_literal(a) + ", 'WL_PERM_LEVEL', 'x')");
    sql_exec("INSERT INTO \"_obj_attr\" (obj, attr, val) VALUES (" + sql_literal(b) +
             ", 'WL_PERM_LEVEL', 'x'), (" + sql_literal(b) + ", 'WL_PERM_LEVEL', '3')");
    EXPECT_EQ(levelOf(p, headerLogin(Caller{p.realm, a})), 0);
    EXPECT_EQ(levelOf(p, headerLogin(Caller{p.realm, b})), 3);
}

TEST_F(Auth, RoleChangeTakesEffectOnNextRequest) {
    Probe p = probeRealm();
    Caller c = caller(p.realm, 1);
    EXPECT_EQ(levelOf(p, headerLogin(c)), 1);
    // The login headers stay the same, so the second result can change only if the level is read
    // from the table again.
    sql_exec("UPDATE \"_obj_attr\" SET val = '2' WHERE obj = " + sql_literal(c.role));
    EXPECT_EQ(levelOf(p, headerLogin(c)), 2);
}

TEST_F(Auth, RoleQueryIsSentExactly) {
    Caller c = caller(uniqueId("realm"), 1);
    StatementLog log;
    call("GET", "/api/watchlist/health", c);
    auto stmts = log.wait_for(
        R"(SELECT * FROM "_obj_attr"  WHERE (obj = $1 AND attr IN ('IS_ADMIN_ROLE','WL_PERM_LEVEL')))");
    EXPECT_FALSE(stmts.empty());
}

// Without DUNMERE_LOGIN_HEADER no header value authenticates, the empty one included.
TEST(AuthNoLoginHeader, HeaderPathClosed) {
    const int port = free_port();
    auto env = service_env(port);
    // The setting is removed, not set to empty text; the service must still start without it.
    env.erase("DUNMERE_LOGIN_HEADER");
    ServiceProcess proc(env);
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    // The empty value would match if an absent setting were treated as empty text.
    for (std::string v : {std::string(""), std::string(kLoginHeader), std::string(" ")}) {
        auto r = http_request(port, "GET", "/api/watchlist/health", {{"X-session", v}});
        EXPECT_EQ(r.status, 401) << "'" << v << "'";
    }
    EXPECT_EQ(proc.stop(SIGINT), 0);
}

// A Redis that goes away makes cookie logins 401 (not 5xx) while header logins carry on; when
// it is back, cookie logins work again without restarting the service.
TEST(AuthRedisOutage, CookieLoginsRefusedThenRecover) {
    const int redisPort = free_port();
    const std::string dir = ::testing::TempDir() + "/redis-" + std::to_string(redisPort);
    std::system(("mkdir -p " + dir).c_str());
    auto startRedis = [&] {
        std::string cmd =
            "redis-server --port " + std::to_string(redisPort) +
            " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --requirepass pw --dir " + dir +
            " --pidfile " + dir + "/redis.pid";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        for (int i = 0; i < 50; ++i) {
            if (std::system(("redis-cli -p " + std::to_string(redisPort) +
                             " -a pw --no-auth-warning ping >/dev/null 2>&1")
                                .c_str()) == 0)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        FAIL() << "redis did not start";
    };
    auto stopRedis = [&] {
        std::ifstream f(dir + "/redis.pid");
        pid_t pid = 0;
        f >> pid;
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    startRedis();
    const std::string realm = uniqueId("realm");
    const std::string roleId = ServiceSuite::role(1);
    const std::string sid = uniqueId("sid");
    const std::string record =
        R"({"realm":")" + realm + R"(","status":"LoggedIn","roleid":")" + roleId + R"("})";
    auto setSession = [&] {
        std::system(("redis-cli -p " + std::to_string(redisPort) +
                     " -a pw --no-auth-warning set 'SESSION:" + sid + "' '" + record + "' >/dev/null")
                        .c_str());
    };
    setSession();

    const int port = free_port();
    auto env = service_env(port);
    env["DUNMERE_REDIS_SERVICE_PORT"] = std::to_string(redisPort);
    env["DUNMERE_REDIS_SERVICE_PASS"] = "pw";
    ServiceProcess proc(env);
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    Headers cookieLogin{{"Cookie", "PHPSESSID=" + sid}};
    Headers headerLogin{{"X-session", kLoginHeader}, {"X-realmid", realm}, {"X-roleid", roleId}};
    EXPECT_EQ(http_request(port, "GET", "/api/watchlist/health", cookieLogin).status, 200);

    stopRedis();
    EXPECT_EQ(http_request(port, "GET", "/api/watchlist/health", cookieLogin).status, 401);
    EXPECT_EQ(http_request(port, "GET", "/api/watchlist/health", headerLogin).status, 200);

    startRedis();
    setSession();
    int status = 0;
    for (int i = 0; i < 5 && status != 200; ++i)
        status = http_request(port, "GET", "/api/watchlist/health", cookieLogin).status;
    EXPECT_EQ(status, 200);
    EXPECT_EQ(proc.stop(SIGINT), 0);
    stopRedis();
}

}  // namespace
}  // namespace brimvale::test
