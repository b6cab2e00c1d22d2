// Miss actions over real HTTP: reading and setting per realm and type, the path type forms, the
// required action, levels, and the statements Get and Set send.

#include <algorithm>
#include <boost/json.hpp>
#include <optional>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

namespace json = boost::json;

// The statements are compared with the log as whole texts, so even the double blank before WHERE
// matters. A change in how the service builds its SQL has to be repeated here.
const std::string kGet =
    R"(SELECT * FROM "watchlist_realm_miss_actions"  WHERE (realm_id = $1 and watchlist_type_id = $2))";
const std::string kInsert =
    R"(INSERT INTO "watchlist_realm_miss_actions" ("realm_id","watchlist_type_id","action","updated_at") VALUES ($1,$2,$3,$4) RETURNING "watchlist_realm_miss_actions".*)";
const std::string kUpdate =
    R"(UPDATE "watchlist_realm_miss_actions" SET "action" = $1  WHERE (realm_id = $2 and watchlist_type_id = $3))";
const std::string kRequired =
    "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag";

// A body that is not JSON is recorded as a failure and comes back as a null value. Callers
// therefore test is_object() before they use at(), which would throw.
json::value parseBody(const HttpResponse& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec) ADD_FAILURE() << "answer is not JSON: " << r.body;
    return v;
}

// The process id before each statement tells the connections apart when a failed check prints the
// log.
std::string dump(StatementLog& log) {
    std::string out;
    for (const auto& s : log.entries())
        out += "\n  [" + std::to_string(s.pid) + "] " + s.text + "  " + s.parameters;
    return out;
}

// What the connection that sent `stmt` sent around it: the statement before it, and from it on.
struct Around {
    // Empty when the statement was the first one logged for its connection.
    std::string before;
    // Starts with the statement itself, so from[1] is what the same connection sent next.
    std::vector<LoggedStatement> from;
};
// Log lines may arrive after the HTTP answer, so the log is read again every 20 ms, up to 150
// times or about 3 seconds. `need` is how many statements, the wanted one included, must be there
// before the result counts as complete.
std::optional<Around> around(StatementLog& log, const std::string& stmt, size_t need) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        auto all = log.entries();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].text != stmt) continue;
            Around a;
            // The index is tested before it is lowered, so the unsigned value does not wrap inside
            // the loop: from i = 2 it visits 1 and 0, from i = 0 nothing. Statements of other
            // connections are passed over, because they can be interleaved in the log.
            for (size_t j = i; j-- > 0;)
                if (all[j].pid == all[i].pid) {
                    a.before = all[j].text;
                    break;
                }
            for (size_t j = i; j < all.size(); ++j)
                if (all[j].pid == all[i].pid) a.from.push_back(all[j]);
            if (a.from.size() >= need) return a;
            // Only the first occurrence counts. If too little follows it yet, the log is read
            // afresh instead of trying a later occurrence.
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// `stmt` alone between BEGIN READ WRITE and COMMIT on one connection; returns its parameters.
std::string expectWrite(StatementLog& log, const std::string& stmt) {
    // Asking for two statements waits until the one after the write is logged as well, so from[1]
    // exists below.
    auto a = around(log, stmt, 2);
    if (!a) {
        ADD_FAILURE() << "not logged in a transaction: " << stmt << dump(log);
        return "";
    }
    EXPECT_EQ(a->before, "BEGIN READ WRITE") << stmt << dump(log);
    EXPECT_EQ(a->from[1].text, "COMMIT") << stmt << dump(log);
    return a->from[0].parameters;
}

// The statement may be the first or the last of its connection; what is ruled out is a write
// transaction opened directly before it. Returns the logged parameters.
std::string expectRead(StatementLog& log, const std::string& stmt) {
    auto a = around(log, stmt, 1);
    if (!a) {
        ADD_FAILURE() << "not logged: " << stmt << dump(log);
        return "";
    }
    EXPECT_NE(a->before, "BEGIN READ WRITE") << stmt << " ran in a transaction";
    return a->from[0].parameters;
}

// Looks once and does not wait, so it suits checks that a statement is absent. Where a write is
// expected, expectWrite runs first and has already waited for its COMMIT.
bool sent(StatementLog& log, const std::string& stmt) {
    auto all = log.statements();
    return std::find(all.begin(), all.end(), stmt) != all.end();
}

class MissActions : public ServiceSuite {
protected:
    // The type goes into the path unescaped, so tests can send malformed and percent-encoded forms
    // as they are.
    static std::string target(const std::string& type) { return "/api/watchlist/miss/action/" + type; }
    // Reads the table directly, past the service, and sorts by type so that the result can be
    // compared with a fixed list.
    static std::vector<std::vector<std::string>> storedRows(const std::string& realm) {
        return sql_rows(
            "SELECT watchlist_type_id, action FROM \"watchlist_realm_miss_actions\" WHERE realm_id = " +
            sql_literal(realm) + " ORDER BY watchlist_type_id");
    }
    // The service logger writes from a background thread: poll its standard error for `text`.
    static bool errContains(const std::string& text) {
        // Gives up after 100 tries of 20 ms, about 2 seconds.
        for (int i = 0; i < 100; ++i) {
            if (process().err().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

TEST_F(MissActions, NotFoundBeforeTheFirstSettingThenTheStoredAction) {
    const std::string realm = uniqueId("realm");
    Caller reader = caller(realm, 1), writer = caller(realm, 2);

    StatementLog readLog;
    auto r = call("GET", target("7"), reader);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"code":404,"error":"Not Found"})");
    EXPECT_EQ(expectRead(readLog, kGet), "$1 = '" + realm + "', $2 = '7'");

    // A separate log for the setting, so that the lookup found in it is the one made by the PUT
    // and not the earlier GET.
    StatementLog setLog;
    r = call("PUT", target("7"), writer, R"({"action":"block <&>"})");
    const std::string answer = R"({"code":200,"data":{"realm_id":")" + realm +
                               R"(","watchlist_type_id":7,"action":"block \u003c\u0026\u003e"},"error":""})";
    EXPECT_EQ(r.body, answer);
    // Looked up first, outside the write; then inserted in a transaction of its own.
    EXPECT_EQ(expectRead(setLog, kGet), "$1 = '" + realm + "', $2 = '7'");
    const std::string params = expectWrite(setLog, kInsert);
    // Only the beginning is compared, because the fourth parameter is the current time.
    EXPECT_TRUE(params.starts_with("$1 = '" + realm + "', $2 = '7', $3 = 'block <&>', $4 = '")) << params;
    EXPECT_FALSE(sent(setLog, kUpdate));
    EXPECT_TRUE(errContains("Action not found, must create new one!")) << process().err();

    // updated_at is stored as UTC without a zone, so now() is brought to UTC before subtracting;
    // otherwise the session's time zone would shift the difference by hours. The third column is
    // "t" when the time is within a minute of now.
    auto rows = sql_rows(
        "SELECT watchlist_type_id, action, abs(extract(epoch FROM (now() AT TIME ZONE 'UTC') - updated_at)) "
        "< 60 "
        "FROM \"watchlist_realm_miss_actions\" WHERE realm_id = " +
        sql_literal(realm));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"7", "block <&>", "t"}}));

    r = call("GET", target("7"), reader);
    EXPECT_EQ(r.body, answer);
    // Another realm does not see it.
    EXPECT_EQ(call("GET", target("7"), caller(uniqueId("realm"), 3)).status, 404);
}

TEST_F(MissActions, SecondSettingChangesOnlyTheAction) {
    const std::string realm = uniqueId("realm");
    Caller writer = caller(realm, 2);
    ASSERT_EQ(call("PUT", target("3"), writer, R"({"action":"first"})").status, 200);
    // A creation time that a rewrite of updated_at could not reproduce by accident.
    sql_exec(
        "UPDATE \"watchlist_realm_miss_actions\" SET updated_at = '2001-02-03 04:05:06.789' WHERE realm_id "
        "= " +
        sql_literal(realm));

    // Opened after the first setting, whose INSERT would otherwise make the check for no insert
    // fail.
    StatementLog log;
    auto r = call("PUT", target("3"), writer, R"({"action":"second"})");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"realm_id":")" + realm +
                          R"(","watchlist_type_id":3,"action":"second"},"error":""})");
    expectRead(log, kGet);
    // The update carries three parameters and none of them is a time, which is why the date from
    // 2001 must still be in the row below.
    EXPECT_EQ(expectWrite(log, kUpdate), "$1 = 'second', $2 = '" + realm + "', $3 = '3'");
    EXPECT_FALSE(sent(log, kInsert)) << dump(log);
    EXPECT_EQ(sql_rows("SELECT watchlist_type_id, action, updated_at FROM \"watchlist_realm_miss_actions\" "
                       "WHERE realm_id = " +
                       sql_literal(realm)),
              (std::vector<std::vector<std::string>>{{"3", "second", "2001-02-03 04:05:06.789"}}));
}

TEST_F(MissActions, PathTypeForms) {
    const std::string realm = uniqueId("realm");
    Caller writer = caller(realm, 2);
    // Trailing characters, a hexadecimal prefix and an encoded leading blank are all refused. The
    // last value is one more than the largest signed 64-bit integer, 9223372036854775807.
    for (const std::string bad : {"abc", "1.5", "7x", "0x7", "%207", "9223372036854775808"}) {
        for (const char* method : {"GET", "PUT"}) {
            auto r = call(method, target(bad), writer, R"({"action":"a"})");
            EXPECT_EQ(r.status, 400) << method << " " << bad << ": " << r.body;
            json::value v = parseBody(r);
            if (!v.is_object()) continue;
            EXPECT_EQ(v.at("error").as_string(), "Missing/invalid request params: watchlistTypeID") << bad;
            EXPECT_TRUE(v.at("debug").is_object()) << r.body;
        }
    }
    // Half of the refused requests were PUTs with a valid action, so an empty table shows that the
    // type is checked before anything is stored.
    EXPECT_TRUE(storedRows(realm).empty());

    // "+7" and "007" are type 7; "-1" is type -1.
    EXPECT_EQ(call("PUT", target("+7"), writer, R"({"action":"seven"})").status, 200);
    auto r = call("GET", target("007"), writer);
    EXPECT_EQ(r.body, R"({"code":200,"data":{"realm_id":")" + realm +
                          R"(","watchlist_type_id":7,"action":"seven"},"error":""})");
    r = call("PUT", target("-1"), writer, R"({"action":"minus"})");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"realm_id":")" + realm +
                          R"(","watchlist_type_id":-1,"action":"minus"},"error":""})");

    // Type 0 is a type like any other; the record form leaves the zero out.
    const std::string zero =
        R"({"code":200,"data":{"realm_id":")" + realm + R"(","action":"zero"},"error":""})";
    EXPECT_EQ(call("PUT", target("0"), writer, R"({"action":"zero"})").body, zero);
    EXPECT_EQ(call("GET", target("0"), writer).body, zero);

    // The setting sent as "+7" is one row under 7, not a row of its own spelling.
    EXPECT_EQ(storedRows(realm),
              (std::vector<std::vector<std::string>>{{"-1", "minus"}, {"0", "zero"}, {"7", "seven"}}));
}

TEST_F(MissActions, ActionIsRequiredAndTypedButABlankIsAnAction) {
    const std::string realm = uniqueId("realm");
    Caller writer = caller(realm, 2);
    // The first four bodies decode but leave the action absent, empty or null, which all count as
    // missing. The other four fail in decoding; a type sent as a string is among them, even though
    // the type is taken from the path.
    struct Case {
        std::string body;
        std::string message;  // "" when any decoding message will do
    } cases[] = {
        {"{}", kRequired},
        {R"({"action":""})", kRequired},
        {R"({"action":null})", kRequired},
        {R"({"realm_id":"r","watchlist_type_id":2})", kRequired},
        {"", ""},
        {"{", ""},
        {R"({"action":5})", ""},
        {R"({"action":"a","watchlist_type_id":"2"})", ""},
    };
    for (const auto& k : cases) {
        auto r = call("PUT", target("2"), writer, k.body);
        EXPECT_EQ(r.status, 400) << k.body << ": " << r.body;
        json::value v = parseBody(r);
        if (!v.is_object()) continue;
        // Both kinds of failure carry the same error text and differ only in debug.message.
        EXPECT_EQ(v.at("error").as_string(), "Missing/invalid request params: input json") << k.body;
        const auto& message = v.at("debug").at("message").as_string();
        if (!k.message.empty()) {
            EXPECT_EQ(message, k.message) << k.body;
        } else {
            EXPECT_FALSE(message.empty()) << k.body;
        }
    }
    EXPECT_TRUE(storedRows(realm).empty());

    // Only the empty string counts as missing, so a single blank passes and is stored untrimmed.
    auto r = call("PUT", target("2"), writer, R"({"action":" "})");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"realm_id":")" + realm +
                          R"(","watchlist_type_id":2,"action":" "},"error":""})");
    EXPECT_EQ(storedRows(realm), (std::vector<std::vector<std::string>>{{"2", " "}}));
}

TEST_F(MissActions, RealmAndTypeComeFromTheCallerAndThePath) {
    const std::string realm = uniqueId("realm"), other = uniqueId("realm");
    // The body names another realm, in two spellings, and type 99. Neither may reach the answer or
    // the table.
    auto r = call("PUT", target("3"), caller(realm, 2),
                  R"({"action":"a","realm_id":")" + other + R"(","watchlist_type_id":99,"RealmId":")" +
                      other + R"("})");
    EXPECT_EQ(r.body, R"({"code":200,"data":{"realm_id":")" + realm +
                          R"(","watchlist_type_id":3,"action":"a"},"error":""})");
    EXPECT_EQ(storedRows(realm), (std::vector<std::vector<std::string>>{{"3", "a"}}));
    EXPECT_TRUE(storedRows(other).empty());
    // Type 99 is looked up in the caller's own realm too, since storedRows(other) would not show a
    // row put there.
    EXPECT_EQ(call("GET", target("99"), caller(realm, 1)).status, 404);
}

TEST_F(MissActions, LevelOneReadsLevelTwoSetsLevelZeroNeither) {
    const std::string realm = uniqueId("realm");
    // The row must exist first: the readers need something to find, and a refused setting that got
    // through would change "kept".
    ASSERT_EQ(call("PUT", target("5"), caller(realm, 2), R"({"action":"kept"})").status, 200);
    const std::string unauthorized = R"({"code":401,"error":"Unauthorized"})";

    // The refused settings come before the permitted reads, so those reads also show that the
    // action was left alone.
    struct Case {
        const char* method;
        int level;
        int status;
    } cases[] = {{"GET", 0, 401}, {"PUT", 0, 401}, {"PUT", 1, 401}, {"GET", 1, 200}, {"GET", 3, 200}};
    for (const auto& k : cases) {
        // A new log for each case keeps the INSERT of the first setting out of the check below.
        StatementLog log;
        auto r = call(k.method, target("5"), caller(realm, k.level), R"({"action":"changed"})");
        EXPECT_EQ(r.status, k.status) << k.method << " level " << k.level << ": " << r.body;
        if (k.status == 401) {
            EXPECT_EQ(r.body, unauthorized);
            // Refused before anything is written. (The read of the row may have gone to the
            // database with the caller's checks; it is dropped unread.)
            EXPECT_FALSE(sent(log, kInsert) || sent(log, kUpdate)) << dump(log);
        } else {
            EXPECT_NE(r.body.find(R"("action":"kept")"), std::string::npos) << r.body;
        }
    }
    EXPECT_EQ(storedRows(realm), (std::vector<std::vector<std::string>>{{"5", "kept"}}));
    // Level 2 is a minimum and not an exact match: level 3 may set as well.
    EXPECT_EQ(call("PUT", target("5"), caller(realm, 3), R"({"action":"admin"})").status, 200);
    EXPECT_EQ(storedRows(realm), (std::vector<std::vector<std::string>>{{"5", "admin"}}));
}

}  // namespace
}  // namespace brimvale::test
