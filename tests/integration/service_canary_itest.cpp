// Secrets never leave the process: the database and Redis passwords, session ids and the shared
// login value are unique canary values here, driven through start-up failures, outages of both
// servers while serving, and refused requests. None may show up in standard output, standard
// error or any response.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

using Env = std::map<std::string, std::string>;

// Letters and digits only, so no escaping or encoding can hide a leaked copy.
std::string canary(std::string_view what) {
    static std::mt19937_64 rng{std::random_device{}()};
    static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
    std::string out = "cnry" + std::string(what);
    for (int i = 0; i < 24; ++i) out += kDigits[rng() % 36];
    return out;
}

class Canaries : public ::testing::Test {
protected:
    // One role per run, a member of the service's role so it may use the service's tables, that
    // can only log in with the canary password (the test cluster asks every TCP client for one).
    static void SetUpTestSuite() {
        role_ = "canary_" + canary("").substr(4, 12);
        sql_exec("CREATE ROLE " + role_ + " LOGIN PASSWORD " + sql_literal(dbPassword()) + " IN ROLE " +
                 services().pg_user);
        // Redis keeps its own password; the canary becomes a second one of the default user.
        redisAddPassword();
    }
    static void TearDownTestSuite() {
        redisCli({"ACL", "SETUSER", "default", "<" + redisPassword()});
        sql_exec("DROP ROLE IF EXISTS " + role_);
    }

    static const std::string& dbPassword() {
        static const std::string v = canary("dbpass");
        return v;
    }
    static const std::string& redisPassword() {
        static const std::string v = canary("redispass");
        return v;
    }
    static const std::string& login() {
        static const std::string v = canary("login");
        return v;
    }
    static const std::string& sessionId() {
        static const std::string v = canary("session");
        return v;
    }

    // Every secret of the run; refused ones (a wrong password, an unknown session) count too.
    static std::vector<std::string>& secrets() {
        static std::vector<std::string> all{dbPassword(), redisPassword(), login(), sessionId()};
        return all;
    }
    static std::string secret(std::string_view what) {
        secrets().push_back(canary(what));
        return secrets().back();
    }

    // The canary environment: the service's test settings with every secret replaced.
    static Env env(int port) {
        Env e = service_env(port);
        e["DUNMERE_DB_SERVICE_USER"] = role_;
        e["DUNMERE_DB_SERVICE_PASS"] = dbPassword();
        e["DUNMERE_REDIS_SERVICE_PASS"] = redisPassword();
        e["DUNMERE_LOGIN_HEADER"] = login();
        e["DUNMERE_DB_DEBUG"] = "true";
        e["DUNMERE_DEBUG"] = "true";
        return e;
    }

    // Whole values and halves of them, so a value cut short or partly masked is still caught.
    static void expectClean(const std::string& text, const std::string& where) {
        for (const auto& s : secrets()) {
            const std::string core = s.substr(4);
            for (const std::string& piece :
                 {s, core.substr(0, core.size() / 2), core.substr(core.size() / 2)}) {
                EXPECT_EQ(text.find(piece), std::string::npos)
                    << where << " holds a secret (" << piece << "):\n"
                    << text;
            }
        }
    }
    static void expectClean(const HttpResponse& r, const std::string& where) {
        std::string all = r.body;
        for (const auto& [k, v] : r.headers) all += "\n" + k + ": " + v;
        expectClean(all, where);
    }

    static void redisCli(const std::vector<std::string>& args) {
        const Services& s = services();
        std::string cmd = "REDISCLI_AUTH='" + s.redis_password + "' redis-cli --no-auth-warning -h " +
                          s.redis_host + " -p " + std::to_string(s.redis_port);
        for (const auto& a : args) cmd += " '" + a + "'";
        cmd += " >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << "redis-cli " << args.front();
    }
    static void redisAddPassword() { redisCli({"ACL", "SETUSER", "default", ">" + redisPassword()}); }

    // The test Redis, stopped and started again with the configuration services.sh wrote.
    static std::filesystem::path servicesDir() {
        return std::filesystem::path(BRIMVALE_TEST_ENV_FILE).parent_path();
    }
    static void redisStop() {
        std::ifstream in(servicesDir() / "redis.pid");
        pid_t pid = 0;
        ASSERT_TRUE(in >> pid) << "no redis.pid";
        ASSERT_EQ(::kill(pid, SIGTERM), 0);
        for (int i = 0; i < 200 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(50ms);
        ASSERT_NE(::kill(pid, 0), 0) << "Redis did not stop";
    }
    static void redisStart() {
        const std::string cmd =
            "redis-server '" + (servicesDir() / "redis.conf").string() + "' </dev/null >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const Services& s = services();
        const std::string ping = "REDISCLI_AUTH='" + s.redis_password + "' redis-cli --no-auth-warning -h " +
                                 s.redis_host + " -p " + std::to_string(s.redis_port) +
                                 " ping 2>/dev/null | grep -q PONG";
        for (int i = 0; i < 200; ++i) {
            if (std::system(ping.c_str()) == 0) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "Redis did not come back";
    }

    static std::string session(const std::string& realm, const std::string& role) {
        return R"({"sessionid":"x","realm":")" + realm + R"(","status":"LoggedIn","roleid":")" + role +
               R"(","username":"u"})";
    }

    static inline std::string role_;
};

int runToExit(const Env& env, std::string* out, std::string* err) {
    ServiceProcess p(env);
    const int status = p.wait_exit(std::chrono::seconds(60));
    *out = p.out();
    *err = p.err();
    return status;
}

TEST_F(Canaries, StartUpFailuresKeepSecretsOut) {
    const int port = free_port();
    struct Case {
        std::string name;
        std::string key;  // the setting that breaks start-up
        std::string value;
        std::string error;  // what standard error says instead
    };
    const std::vector<Case> cases = {
        {"database unreachable", "DUNMERE_DB_SERVICE_PORT", std::to_string(free_port()),
         "create database connection"},
        {"wrong database password", "DUNMERE_DB_SERVICE_PASS", secret("wrongdb"),
         "password authentication failed"},
        {"redis unreachable", "DUNMERE_REDIS_SERVICE_PORT", std::to_string(free_port()),
         "create redis connection"},
        {"wrong redis password", "DUNMERE_REDIS_SERVICE_PASS", secret("wrongredis"),
         "create redis connection"},
    };
    for (const auto& c : cases) {
        Env e = env(port);
        e[c.key] = c.value;
        std::string out, err;
        EXPECT_EQ(runToExit(e, &out, &err), 1) << c.name << "\n" << err;
        EXPECT_NE(err.find(c.error), std::string::npos) << c.name << "\n" << err;
        expectClean(out, c.name + ": standard output");
        expectClean(err, c.name + ": standard error");
    }
}

TEST_F(Canaries, ServingThroughOutagesAndRefusalsKeepsSecretsOut) {
    const int port = free_port();
    ServiceProcess p(env(port));
    ASSERT_TRUE(p.wait_ready(port, 30s)) << p.err();

    const std::string realm = uniqueId("realm");
    const Caller writer = ServiceSuite::caller(realm, 2);
    const Headers byHeader = {{"X-session", login()}, {"X-realmid", realm}, {"X-roleid", writer.role}};
    const Headers byCookie = {{"Cookie", "PHPSESSID=" + sessionId()}};
    redis_set("SESSION:" + sessionId(), session(realm, writer.role));
    const std::string damaged = secret("damaged");
    redis_set("SESSION:" + damaged, "{\"realm\":\"" + realm + "\",\"status\":\"LoggedIn\"} trailing");

    auto call = [&](const std::string& what, const std::string& method, const std::string& target,
                    const Headers& h, const std::string& body = "") {
        auto r = try_http_request(port, method, target, h, body);
        if (!r) {
            ADD_FAILURE() << what << ": " << r.error();
            return HttpResponse{};
        }
        expectClean(*r, what);
        return *r;
    };

    // The canaries work: both logins reach the data through the canary passwords.
    EXPECT_EQ(call("header login", "GET", "/api/watchlist/watchlist", byHeader).status, 200);
    EXPECT_EQ(call("cookie login", "GET", "/api/watchlist/watchlist", byCookie).status, 200);
    auto created = call("create", "POST", "/api/watchlist/watchlist", byHeader,
                        R"({"name":"canary","watchlist_type_id":1,"threshold":0.5,"action":"alert"})");
    EXPECT_EQ(created.status, 200) << created.body;

    // Refused logins, damaged sessions and bad requests.
    struct Refusal {
        std::string what, method, target;
        Headers headers;
        std::string body;
    };
    const std::vector<Refusal> refusals = {
        {"wrong login value", "GET", "/api/watchlist/watchlist", {{"X-session", secret("wronglogin")}}, ""},
        {"login value with a suffix", "GET", "/api/watchlist/watchlist", {{"X-session", login() + "x"}}, ""},
        {"unknown session",
         "GET",
         "/api/watchlist/watchlist",
         {{"Cookie", "PHPSESSID=" + secret("nosession")}},
         ""},
        {"damaged session", "GET", "/api/watchlist/watchlist", {{"Cookie", "PHPSESSID=" + damaged}}, ""},
        {"login value as a session",
         "GET",
         "/api/watchlist/watchlist",
         {{"Cookie", "PHPSESSID=" + login()}},
         ""},
        {"broken body", "POST", "/api/watchlist/watchlist", byHeader, "{\"name\": \"x\", "},
        {"wrong member type", "POST", "/api/watchlist/watchlist", byCookie, R"({"threshold":"high"})"},
        {"unknown watchlist", "GET", "/api/watchlist/watchlist/" + uniqueId("wl"), byCookie, ""},
        {"bad type id", "GET", "/api/watchlist/miss/action/notanumber", byHeader, ""},
        {"bad multipart", "POST", "/api/watchlist/facial/entry/x", byHeader, "--b\r\nbroken"},
    };
    for (const auto& r : refusals) {
        auto got = call(r.what, r.method, r.target, r.headers, r.body);
        EXPECT_GE(got.status, 400) << r.what;
    }
    // Requests the HTTP layer refuses before any handler runs, carrying the secrets in headers.
    // (Paths are logged as they are; secrets travel in headers.)
    const std::string head = "X-session: " + login() + "\r\nCookie: PHPSESSID=" + sessionId() + "\r\n";
    for (const std::string& raw : {
             "GET /api/watchlist/watchlist HTTP/1.1\r\nHost: x\r\n" + head +
                 "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
             "GET /api/watchlist/watchlist HTTP/1.1\r\n" + head + "Bad Header\r\n\r\n",
             "BREW /api/watchlist/watchlist HTTP/1.1\r\nHost: x\r\n" + head + "\r\n",
         }) {
        expectClean(raw_exchange(port, raw, 2s), "refused raw request");
    }

    // The database goes away and comes back: answers meanwhile are failures, then service resumes
    // without a restart.
    pg_stop();
    EXPECT_GE(call("read during database outage", "GET", "/api/watchlist/watchlist", byHeader).status, 500);
    EXPECT_GE(call("write during database outage", "POST", "/api/watchlist/watchlist", byCookie,
                   R"({"name":"x","watchlist_type_id":1})")
                  .status,
              500);
    EXPECT_GE(call("health during database outage", "GET", "/api/watchlist/health", byHeader).status, 500);
    pg_start();
    int status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = call("read after database outage", "GET", "/api/watchlist/watchlist", byHeader).status;
        if (status != 200) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 200);

    // Redis goes away and comes back (empty: the canary password and the session are given again).
    redisStop();
    EXPECT_GE(call("session during redis outage", "GET", "/api/watchlist/watchlist", byCookie).status, 400);
    redisStart();
    redisAddPassword();
    redis_set("SESSION:" + sessionId(), session(realm, writer.role));
    status = 0;
    for (int i = 0; i < 100 && status != 200; ++i) {
        status = call("session after redis outage", "GET", "/api/watchlist/watchlist", byCookie).status;
        if (status != 200) std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 200);

    EXPECT_EQ(p.stop(SIGINT), 0) << p.err();
    expectClean(p.out(), "standard output");
    expectClean(p.err(), "standard error");
    // The run did log: an empty output would make the checks above meaningless.
    EXPECT_NE(p.out().find("Config:"), std::string::npos);
    EXPECT_NE(p.err(), "");
}

}  // namespace
}  // namespace brimvale::test
