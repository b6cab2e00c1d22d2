// A request's statements go to PostgreSQL together on one connection. With one connection in the
// whole service, every request reuses the one the request before it left: a refused caller's
// reads, a failed write, all must leave it clean for the next.

#include <algorithm>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

const std::string kRoleLookup =
    R"(SELECT * FROM "_obj_attr"  WHERE (obj = $1 AND attr IN ('IS_ADMIN_ROLE','WL_PERM_LEVEL')))";
const std::string kGetWatchlist = R"(SELECT * FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2))";
const std::string kListEntries =
    R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))";
const std::string kHold =
    R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR KEY SHARE)";
const std::string kInsertWithId =
    R"(INSERT INTO "watchlist_entries" ("watchlist_entry_id","watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4,$5) RETURNING "watchlist_entries"."watchlist_entry_id")";

class Pipeline : public ServiceSuite {
protected:
    static void SetUpTestSuite() {
        port_ = free_port();
        auto env = service_env(port_);
        env["DUNMERE_DB_MAX_CONNS"] = "1";
        env["DUNMERE_WORKER_THREADS"] = "1";
        proc_ = std::make_unique<ServiceProcess>(env);
        ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
    }

    // The texts the one service connection sent, in order, from the first of `first` on.
    static std::vector<std::string> sentFrom(StatementLog& log, const std::string& first, std::size_t need) {
        std::vector<std::string> out;
        for (int attempt = 0; attempt < 100 && out.size() < need; ++attempt) {
            out.clear();
            auto all = log.entries();
            auto it = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.text == first; });
            for (auto s = it; s != all.end(); ++s)
                if (s->pid == it->pid) out.push_back(s->text);
            if (out.size() < need) std::this_thread::sleep_for(20ms);
        }
        return out;
    }
};

TEST_F(Pipeline, RefusedCallersReadsAreDroppedAndTheConnectionServesOn) {
    const std::string realm = uniqueId("realm");
    const std::string wl = insertWatchlist(realm, "pipelined");
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
             sql_literal(wl) + ", 'secret-of-level-1', ARRAY['\\x41'::bytea])");

    // Level 0 gets the empty list: the role lookup and the watchlist check go together, the
    // entries are never read.
    StatementLog log;
    auto r = call("GET", "/api/watchlist/entry/" + wl, caller(realm, 0));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"code":200,"data":[],"error":""})");
    EXPECT_EQ(sentFrom(log, kRoleLookup, 2), (std::vector<std::string>{kRoleLookup, kGetWatchlist}));

    // A caller of another realm, whatever its level, is refused before anything of the watchlist
    // is read: its answer and its cost are those of a missing id.
    StatementLog stranger;
    r = call("GET", "/api/watchlist/entry/" + wl, caller(uniqueId("realm"), 3));
    EXPECT_EQ(r.status, 404) << r.body;
    EXPECT_EQ(sentFrom(stranger, kRoleLookup, 2), (std::vector<std::string>{kRoleLookup, kGetWatchlist}));

    // A caller who may read it reads it after the check, in the same order.
    StatementLog reader;
    r = call("GET", "/api/watchlist/entry/" + wl, caller(realm, 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(sentFrom(reader, kRoleLookup, 3),
              (std::vector<std::string>{kRoleLookup, kGetWatchlist, kListEntries}));

    // A level-1 caller may not write: the write's transaction began with the checks and is rolled
    // back; nothing is inserted.
    StatementLog refused;
    r = call("POST", "/api/watchlist/entry/" + wl, caller(realm, 1), R"({"entry":"never"})");
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(sentFrom(refused, kRoleLookup, 5),
              (std::vector<std::string>{kRoleLookup, kGetWatchlist, "BEGIN READ WRITE", kHold, "ROLLBACK"}));
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl)),
              "1");

    // The one connection is clean: the next caller reads the entry through it.
    r = call("GET", "/api/watchlist/entry/" + wl, caller(realm, 1));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("secret-of-level-1"), std::string::npos) << r.body;
}

TEST_F(Pipeline, AFailedInsertStoresNothingAndLeavesTheConnectionClean) {
    const std::string realm = uniqueId("realm");
    const std::string wl = insertWatchlist(realm, "pipelined");
    const Caller writer = caller(realm, 2);
    const std::string key = uniqueId("entry");
    const std::string body = R"({"watchlist_entry_id":")" + key + R"(","entry":"first"})";
    ASSERT_EQ(call("POST", "/api/watchlist/entry/" + wl, writer, body).status, 200);

    // The same key again: the INSERT fails inside the transaction, which is rolled back.
    StatementLog log;
    auto r = call("POST", "/api/watchlist/entry/" + wl, writer,
                  R"({"watchlist_entry_id":")" + key + R"(","entry":"again"})");
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_NE(r.body.find("create new watchlist entry: duplicate key"), std::string::npos) << r.body;
    EXPECT_EQ(sentFrom(log, kRoleLookup, 6),
              (std::vector<std::string>{kRoleLookup, kGetWatchlist, "BEGIN READ WRITE", kHold, kInsertWithId,
                                        "ROLLBACK"}));
    EXPECT_EQ(
        sql_exec("SELECT encode(entry[1], 'escape') FROM \"watchlist_entries\" WHERE watchlist_entry_id = " +
                 sql_literal(key)),
        "first");

    // Served on by the same connection, outside any transaction.
    r = call("POST", "/api/watchlist/entry/" + wl, writer, R"({"entry":"next"})");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl)),
              "2");
}

}  // namespace
}  // namespace brimvale::test
