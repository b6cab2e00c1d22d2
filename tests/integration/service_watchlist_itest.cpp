// Watchlists, watchlist types and the updates poll over real HTTP: the watchlist check, realm
// isolation, protected watchlists per level, create defaults, the update's SET list, delete,
// and the exact statements each operation sends.

#include <algorithm>
#include <boost/json.hpp>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

namespace json = boost::json;

// These answers are compared byte for byte, so key order and the lack of a data or debug member
// are part of what is checked.
const std::string kUnauthorized = R"({"code":401,"error":"Unauthorized"})";
const std::string kNotFound = R"({"code":404,"error":"Not Found"})";
// A list without elements is written as [], and the empty error text stays in the answer.
const std::string kEmptyList = R"({"code":200,"data":[],"error":""})";

// Uses the parse overload that reports through ec instead of throwing. On bad input the test is
// marked failed but goes on with a null value, which is why the helpers below check is_object
// before they look inside.
json::value parseBody(const HttpResponse& r) {
    boost::system::error_code ec;
    json::value v = json::parse(r.body, ec);
    if (ec) ADD_FAILURE() << "answer is not JSON: " << r.body;
    return v;
}

// The "watchlist_id" of every element of the answer's "data" array.
std::set<std::string> idsIn(const HttpResponse& r) {
    std::set<std::string> ids;
    json::value v = parseBody(r);
    // if_contains gives a null pointer for a missing key, so an error answer without data ends in
    // a readable failure rather than an exception.
    const json::value* data = v.is_object() ? v.as_object().if_contains("data") : nullptr;
    if (!data || !data->is_array()) {
        ADD_FAILURE() << "answer has no data array: " << r.body;
        return ids;
    }
    // Collecting into a set makes comparisons independent of the order in which the rows come
    // back.
    for (const auto& e : data->as_array()) ids.insert(std::string(e.at("watchlist_id").as_string()));
    return ids;
}

// The element of the answer's data array with that watchlist id, or null.
json::value elementWithId(const HttpResponse& r, const std::string& id) {
    json::value v = parseBody(r);
    if (!v.is_object() || !v.as_object().contains("data") || !v.at("data").is_array()) return nullptr;
    for (const auto& e : v.at("data").as_array())
        if (e.at("watchlist_id").as_string() == id) return e;
    // Converts to a JSON null, which a caller can tell from a found element with is_object.
    return nullptr;
}

// A 400 of ErrorResponseParams: the fixed text with the names, and a "debug" object whose
// message says why.
void expectParamsError(const HttpResponse& r, const std::string& names, const std::string& context) {
    EXPECT_EQ(r.status, 400) << context << ": " << r.body;
    json::value v = parseBody(r);
    if (!v.is_object()) return;
    const json::object& o = v.as_object();
    // Exactly "error" and "debug": unlike the 401 and 404 answers, this form carries no "code"
    // member.
    EXPECT_EQ(o.size(), 2u) << context << ": " << r.body;
    // ASSERT_TRUE returns from this helper, not from the calling test. It needs a function
    // returning void, and it protects the at() calls that follow.
    ASSERT_TRUE(o.contains("error") && o.at("error").is_string()) << r.body;
    EXPECT_EQ(o.at("error").as_string(), "Missing/invalid request params: " + names) << context;
    ASSERT_TRUE(o.contains("debug") && o.at("debug").is_object()) << context << ": " << r.body;
    EXPECT_FALSE(o.at("debug").at("message").as_string().empty()) << context;
}

// ErrorResponseDB: 500 with code 11031; returns the debug message.
std::string expectDBError(const HttpResponse& r) {
    EXPECT_EQ(r.status, 500) << r.body;
    json::value v = parseBody(r);
    if (!v.is_object()) return "";
    // The code inside the body is separate from the HTTP status: 11031 here, while the status is
    // 500.
    EXPECT_EQ(v.at("code").as_int64(), 11031) << r.body;
    EXPECT_EQ(v.at("error").as_string(), "Error in critical subsystem, contact Hosting Support");
    return std::string(v.at("debug").at("message").as_string());
}

// The condition is pasted into the SQL as it is, so callers quote their values with sql_literal.
// The count comes back as text and is compared with strings such as "0".
std::string rowCount(const std::string& table, const std::string& where) {
    return sql_exec("SELECT count(*) FROM \"" + table + "\" WHERE " + where);
}

// The statements of the connection that sent `first`, starting at it (polling briefly, since the
// server's log can lag behind the answer).
struct Session {
    std::vector<std::string> before;  // what that connection sent earlier, last first
    // The first element is the searched statement itself, so from[1] is what the connection sent
    // next.
    std::vector<LoggedStatement> from;
};
// Tries up to 150 times with 20 ms between, about three seconds, and rereads the log each time.
// The result is empty if the statement, or `need` statements counted from it, do not show up in
// that time. The first occurrence in the log is the one used.
std::optional<Session> sessionOf(StatementLog& log, const std::string& first, size_t need) {
    for (int attempt = 0; attempt < 150; ++attempt) {
        auto all = log.entries();
        auto it =
            std::find_if(all.begin(), all.end(), [&](const LoggedStatement& s) { return s.text == first; });
        if (it != all.end()) {
            Session s;
            // The reverse iterator made from `it` starts at the element before it. If the
            // connection sent A, B and then `first`, before becomes {B, A}, so before.front() is
            // the statement sent directly ahead.
            for (auto b = std::make_reverse_iterator(it); b != all.rend(); ++b)
                if (b->pid == it->pid) s.before.push_back(b->text);
            // Connections can interleave in the server's log; the backend pid picks out the
            // statements of this one.
            for (auto f = it; f != all.end(); ++f)
                if (f->pid == it->pid) s.from.push_back(*f);
            // Too few statements may just mean the log is behind, so the loop tries again instead
            // of returning a short session.
            if (s.from.size() >= need) return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// Text for failure messages: one line per logged statement with its pid and parameters, so that
// statements from different connections can be told apart.
std::string dump(StatementLog& log) {
    std::string out;
    for (const auto& s : log.entries())
        out += "\n  [" + std::to_string(s.pid) + "] " + s.text + "  " + s.parameters;
    return out;
}

// Shared by delete and create: a create sends this statement after inserting the watchlist, even
// when the request brings no entries.
const std::string kDeleteEntries = R"(DELETE FROM "watchlist_entries"  WHERE (watchlist_id = $1))";

// Expects `stmts` to have been sent one after the other on one connection between BEGIN READ
// WRITE and `end` (COMMIT, or ROLLBACK for a failed write); returns their logged parameters.
std::vector<std::string> expectTransaction(StatementLog& log, const std::vector<std::string>& stmts,
                                           const std::string& end = "COMMIT") {
    std::vector<std::string> params;
    // One more than the listed statements, to take in the closing COMMIT or ROLLBACK. This also
    // guarantees that from[stmts.size()] exists below. The list must not be empty, since its first
    // statement is the search key.
    auto s = sessionOf(log, stmts.front(), stmts.size() + 1);
    if (!s) {
        ADD_FAILURE() << "not logged: " << stmts.front() << "\nlogged:" << dump(log);
        return params;
    }
    // Looks at the statement directly ahead on the same connection, so something sent between
    // BEGIN and the first listed statement fails the check.
    EXPECT_TRUE(!s->before.empty() && s->before.front() == "BEGIN READ WRITE")
        << "no BEGIN READ WRITE before " << stmts.front() << dump(log);
    // Compares position by position, so an extra, missing or reordered statement on this
    // connection is reported. The parameters are gathered in the same order as the statements.
    for (size_t i = 0; i < stmts.size(); ++i) {
        EXPECT_EQ(s->from[i].text, stmts[i]) << "statement " << i << dump(log);
        params.push_back(s->from[i].parameters);
    }
    EXPECT_EQ(s->from[stmts.size()].text, end) << dump(log);
    return params;
}

// Expects a read sent outside any transaction; returns its logged parameters.
std::string expectRead(StatementLog& log, const std::string& stmt) {
    auto s = sessionOf(log, stmt, 1);
    if (!s) {
        ADD_FAILURE() << "not logged: " << stmt << "\nlogged:" << dump(log);
        return "";
    }
    // Judges by the statement sent just before on that connection. An earlier transaction that has
    // ended leaves its COMMIT or ROLLBACK there, which is accepted.
    EXPECT_TRUE(s->before.empty() || s->before.front() != "BEGIN READ WRITE")
        << stmt << " ran in a transaction";
    return s->from.front().parameters;
}

// Compares prefixes, so the closing quote and blank after a table name matter: with them, a search
// for "watchlist" does not match "watchlist_type" or "watchlist_entries".
bool logged(StatementLog& log, const std::string& prefix) {
    for (const auto& s : log.statements())
        if (s.starts_with(prefix)) return true;
    return false;
}

// Adds a path builder and a clock to ServiceSuite. The tests work in freshly made realms, so that
// rows from one do not show up in the lists another compares exactly.
class Watchlists : public ServiceSuite {
protected:
    static std::string wlTarget(const std::string& id) { return "/api/watchlist/watchlist/" + id; }
    // Whole seconds since 1970, the unit of the poll's ts parameter and of updated_at in the
    // answers.
    static long long nowUnix() { return static_cast<long long>(std::time(nullptr)); }
};

TEST_F(Watchlists, TypesListEveryRowAtAnyLevel) {
    // Random ids from 1000000000 to 1999999999 make a clash with present rows unlikely. The second
    // id is at most 2000000000, which still fits a signed 32-bit integer.
    const long long a = 1'000'000'000LL + std::random_device{}() % 1'000'000'000LL, b = a + 1;
    // The type list has no realm to separate tests, so the rows are removed by a destructor, which
    // also runs if the test is left by an exception. It is set up before the insert for the same
    // reason.
    struct Cleanup {
        long long a, b;
        ~Cleanup() {
            sql_exec("DELETE FROM \"watchlist_type\" WHERE watchlist_type_id IN (" + std::to_string(a) + "," +
                     std::to_string(b) + ")");
        }
    } cleanup{a, b};
    sql_exec("INSERT INTO \"watchlist_type\" VALUES (" + std::to_string(a) +
             ", 'face <&>', 'Faces', 'image/png'), (" + std::to_string(b) + ", 'plain', '', NULL)");

    StatementLog log;
    // Level 0 is enough here, and the caller's fresh realm plays no part in which types are
    // listed.
    auto r = call("GET", "/api/watchlist/types", caller(uniqueId("realm"), 0));
    EXPECT_EQ(r.status, 200);
    // Only the two ends of the body are fixed, because the table may hold further types. The two
    // inserted rows are searched for in between.
    EXPECT_TRUE(r.body.starts_with(R"({"code":200,"data":[)")) << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(],"error":""})")) << r.body;
    EXPECT_NE(
        r.body.find(
            R"({"watchlist_type_id":)" + std::to_string(a) +
            R"(,"name":"face \u003c\u0026\u003e","description":"Faces","entries_mime_type":"image/png"})"),
        std::string::npos)
        << r.body;
    // Empty description and NULL media type leave their keys out.
    EXPECT_NE(r.body.find(R"({"watchlist_type_id":)" + std::to_string(b) + R"(,"name":"plain"})"),
              std::string::npos)
        << r.body;
    // Parameterless: sent through the simple protocol, no WHERE.
    expectRead(log, R"(SELECT * FROM "watchlist_type"  )");
}

TEST_F(Watchlists, ListFiltersByTypeWithinTheRealm) {
    const std::string realm = uniqueId("realm");
    // The numbers after the name are the protection flag, the ttl in days and the type id, so this
    // is an unprotected watchlist of type 1.
    const std::string t1 = insertWatchlist(realm, "n1", 0, 0, 1);
    const std::string t127 = insertWatchlist(realm, "n127", 0, 0, 127);
    const std::string prot = insertWatchlist(realm, "locked", 1, 0, 1);
    // Has type 1 too, so it would turn up in the lists below if the realm condition were lost.
    insertWatchlist(uniqueId("realm"), "elsewhere", 0, 0, 1);
    const std::set<std::string> all{t1, t127, prot};

    // The accepted numbers are those of a signed 8-bit integer: -128 and 127 pass, -129 and 128
    // are refused. Only a value above zero filters; an absent, empty, zero or negative one lists
    // the whole realm.
    struct Case {
        std::string query;
        int status;
        std::set<std::string> ids;
    } cases[] = {
        {"", 200, all},
        {"?watchlistTypeID=", 200, all},
        {"?watchlistTypeID=0", 200, all},
        {"?watchlistTypeID=-5", 200, all},
        {"?watchlistTypeID=-128", 200, all},
        {"?watchlistTypeID=127", 200, {t127}},
        {"?watchlistTypeID=1", 200, {t1, prot}},  // protected ones are listed below level 3
        {"?watchlistTypeID=128", 400, {}},
        {"?watchlistTypeID=-129", 400, {}},
        {"?watchlistTypeID=abc", 400, {}},
        {"?watchlistTypeID=1.0", 400, {}},
    };
    // Both levels run the same table with the same expected ids, since a listing does not hide
    // protected watchlists.
    for (int level : {1, 2}) {
        Caller c = caller(realm, level);
        for (const auto& k : cases) {
            auto r = call("GET", "/api/watchlist/watchlist" + k.query, c);
            if (k.status == 400) {
                // A refused query has no data array, so the id comparison is skipped for it.
                expectParamsError(r, "watchlistTypeID", k.query);
                continue;
            }
            EXPECT_EQ(r.status, 200) << k.query << ": " << r.body;
            EXPECT_EQ(idsIn(r), k.ids) << "level " << level << " " << k.query << ": " << r.body;
        }
    }

    // Record form of a listed watchlist: empty and zero members left out, entries null.
    auto r = call("GET", "/api/watchlist/watchlist?watchlistTypeID=127", caller(realm, 1));
    // Protection and ttl are zero for this row and so are missing from the text. The threshold is
    // written as 0.7, not as the longer double that the 32-bit value equals.
    EXPECT_EQ(
        r.body,
        R"({"code":200,"data":[{"watchlist_id":")" + t127 + R"(","watchlist_type_id":127,"realm_id":")" +
            realm +
            R"(","name":"n127","description":"d","threshold":0.7,"action":"alert","entries":null}],"error":""})");

    // A realm without watchlists lists [], never null; level 0 gets [] without a look at the query.
    EXPECT_EQ(call("GET", "/api/watchlist/watchlist", caller(uniqueId("realm"), 1)).body, kEmptyList);
    // The query abc gets a 400 at levels 1 and 2 above. Level 0 gets the plain empty list for it,
    // and no watchlist statement may be sent.
    StatementLog quiet;
    EXPECT_EQ(call("GET", "/api/watchlist/watchlist?watchlistTypeID=abc", caller(realm, 0)).body, kEmptyList);
    EXPECT_FALSE(logged(quiet, R"(SELECT * FROM "watchlist" )")) << dump(quiet);

    // One log serves both calls. The two statements differ in text, and expectRead searches for
    // the full text, so each call's own statement is found.
    StatementLog log;
    call("GET", "/api/watchlist/watchlist", caller(realm, 1));
    EXPECT_EQ(expectRead(log, R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1))"), "$1 = '" + realm + "'");
    call("GET", "/api/watchlist/watchlist?watchlistTypeID=127", caller(realm, 1));
    EXPECT_EQ(
        expectRead(log, R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1) AND (watchlist_type_id = $2))"),
        "$1 = '" + realm + "', $2 = '127'");
}

TEST_F(Watchlists, WatchlistCheckRefusesByLevelRealmAndProtection) {
    const std::string realm = uniqueId("realm"), otherRealm = uniqueId("realm");
    const std::string open = insertWatchlist(realm, "open");
    const std::string prot = insertWatchlist(realm, "locked", 1);
    const std::string foreign = insertWatchlist(otherRealm, "foreign");
    // An id that exists nowhere and an id from another realm must get the same 404, so the answer
    // does not reveal that the foreign watchlist exists.
    const std::string missing = uniqueId("no-such-watchlist");
    const std::string change = R"({"name":"changed"})";

    // Reading needs level 1, changing and deleting need level 2, and a protected watchlist needs
    // level 3 for each of them. Level 3 still does not reach into another realm, hence the 404
    // rows.
    struct Case {
        const char* method;
        std::string id;
        int level;
        int status;
    } cases[] = {
        {"GET", open, 0, 401},       {"GET", open, 1, 200},    {"GET", foreign, 3, 404},
        {"GET", missing, 3, 404},    {"GET", prot, 1, 401},    {"GET", prot, 2, 401},
        {"GET", prot, 3, 200},       {"PUT", open, 0, 401},    {"PUT", open, 1, 401},
        {"PUT", foreign, 3, 404},    {"PUT", missing, 3, 404}, {"PUT", prot, 2, 401},
        {"DELETE", open, 0, 401},    {"DELETE", open, 1, 401}, {"DELETE", foreign, 3, 404},
        {"DELETE", missing, 3, 404}, {"DELETE", prot, 2, 401},
    };
    for (const auto& k : cases) {
        // The PUT carries a valid body because an update decodes it before the lookup; a bad one
        // would give 400 and hide the expected 404.
        auto r = call(k.method, wlTarget(k.id), caller(realm, k.level),
                      k.method == std::string("PUT") ? change : "");
        EXPECT_EQ(r.status, k.status) << k.method << " " << k.id << " level " << k.level << ": " << r.body;
        if (k.status == 401) {
            EXPECT_EQ(r.body, kUnauthorized) << k.method << " level " << k.level;
        }
        if (k.status == 404) {
            EXPECT_EQ(r.body, kNotFound) << k.method << " " << k.id;
        }
    }
    // Nothing was changed or removed by the refused requests.
    EXPECT_EQ(
        sql_rows("SELECT realm_id, name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(foreign)),
        (std::vector<std::vector<std::string>>{{otherRealm, "foreign"}}));
    // Finding the row at all shows that the refused DELETEs removed nothing, and its old name that
    // the PUTs changed nothing.
    EXPECT_EQ(sql_exec("SELECT name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(open)), "open");
    EXPECT_EQ(sql_exec("SELECT name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(prot)), "locked");

    // The read answers the stored record; entries are not loaded.
    StatementLog log;
    auto r = call("GET", wlTarget(open), caller(realm, 1));
    EXPECT_EQ(
        r.body,
        R"({"code":200,"data":{"watchlist_id":")" + open + R"(","watchlist_type_id":1,"realm_id":")" + realm +
            R"(","name":"open","description":"d","threshold":0.7,"action":"alert","entries":null},"error":""})");
    // The realm is part of the lookup condition, which is why a foreign watchlist looks the same
    // as a missing one.
    EXPECT_EQ(expectRead(log, R"(SELECT * FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2))"),
              "$1 = '" + open + "', $2 = '" + realm + "'");

    // Level 3 reaches the protected watchlist for change and delete too.
    r = call("PUT", wlTarget(prot), caller(realm, 3), change);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql_exec("SELECT name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(prot)),
              "changed");
    // Comes after the PUT, as the row is gone once this succeeds.
    r = call("DELETE", wlTarget(prot), caller(realm, 3));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(rowCount("watchlist", "watchlist_id = " + sql_literal(prot)), "0");
}

TEST_F(Watchlists, WatchlistCheckAnswersOtherStoreErrorsAsDatabaseErrors) {
    const std::string realm = uniqueId("realm");
    const std::string id = insertWatchlist(realm, "open");
    // The service's role loses the right to read watchlists; role lookups keep working.
    struct Restore {
        // Gives the right back however the test is left. Without it, later tests whose service
        // reads this table under the same role would fail.
        ~Restore() { sql_exec("GRANT SELECT ON \"watchlist\" TO " + services().pg_user); }
    } restore;
    // PostgreSQL checks table rights when a statement runs, so the service already running is
    // affected by its next read.
    sql_exec("REVOKE SELECT ON \"watchlist\" FROM " + services().pg_user);
    // A lookup that fails must be a 500 with the store's message. Only a lookup that finds no row
    // is a 404.
    auto r = call("GET", wlTarget(id), caller(realm, 1));
    std::string message = expectDBError(r);
    EXPECT_TRUE(message.starts_with("get watchlist: ")) << message;
    EXPECT_NE(message.find("permission denied"), std::string::npos) << message;
}

TEST_F(Watchlists, CreateAppliesDefaultsAndTheCallersRealm) {
    // A body of null is accepted and gives the same result as an empty object.
    for (const std::string body : {"{}", "null"}) {
        const std::string realm = uniqueId("realm");
        StatementLog log;
        auto r = call("POST", "/api/watchlist/watchlist", caller(realm, 2), body);
        ASSERT_EQ(r.status, 200) << body << ": " << r.body;
        json::value v = parseBody(r);
        const std::string id(v.at("data").at("watchlist_id").as_string());
        EXPECT_FALSE(id.empty());
        // Threshold 0.5 and ttl -1 are defaults filled in by the service. Members left empty or
        // zero, such as type and name, are missing from the answer but are stored, as the row read
        // next shows.
        EXPECT_EQ(r.body, R"({"code":200,"data":{"watchlist_id":")" + id + R"(","realm_id":")" + realm +
                              R"(","threshold":0.5,"ttl_days":-1,"entries":null},"error":""})")
            << body;

        // The age of updated_at is computed by the database against its own UTC clock. The last
        // column is "t" if the two are less than 60 seconds apart in either direction.
        auto rows = sql_rows(
            "SELECT watchlist_type_id, realm_id, name, description, threshold, action, protected, ttl_days, "
            "abs(extract(epoch FROM (now() AT TIME ZONE 'UTC') - updated_at)) < 60 FROM \"watchlist\" "
            "WHERE watchlist_id = " +
            sql_literal(id));
        EXPECT_EQ(
            rows,
            (std::vector<std::vector<std::string>>{{"0", realm, "", "", "0.500000", "", "0", "-1", "t"}}))
            << body;

        // Without an id in the request the INSERT leaves out the watchlist_id column, nine columns
        // in all, and RETURNING brings back the id the database made.
        auto params = expectTransaction(
            log,
            {R"(INSERT INTO "watchlist" ("watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9) RETURNING "watchlist"."watchlist_id")",
             kDeleteEntries});
        // expectTransaction returns an empty list if the statement was not logged, so the size is
        // checked before params[0] is read.
        ASSERT_EQ(params.size(), 2u);
        // Only the start is compared: $7 is the update time, which differs on each run.
        EXPECT_TRUE(
            params[0].starts_with("$1 = '0', $2 = '" + realm + "', $3 = '', $4 = '', $5 = '0.5', $6 = ''"))
            << params[0];
    }
}

TEST_F(Watchlists, CreateRefusesLowLevelsAndUndecodableBodies) {
    const std::string realm = uniqueId("realm");
    auto r = call("POST", "/api/watchlist/watchlist", caller(realm, 1), R"({"name":"x"})");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);

    // Covers an empty and a cut-off text, a wrong outer type, text and number swapped, 1.0 where
    // an integer is due, and an object in place of the entries list. 1e40 is valid JSON but beyond
    // a 32-bit float, whose largest value is about 3.4e38.
    for (const std::string body :
         {"", "{", "[1]", R"({"name":5})", R"({"threshold":"0.5"})", R"({"watchlist_type_id":1.0})",
          R"({"threshold":1e40})", R"({"entries":{}})"}) {
        expectParamsError(call("POST", "/api/watchlist/watchlist", caller(realm, 2), body), "input json",
                          body);
    }
    // Covers the 401 request as well: none of the refused bodies left a row in this realm.
    EXPECT_EQ(rowCount("watchlist", "realm_id = " + sql_literal(realm)), "0");
}

TEST_F(Watchlists, CreateKeepsGivenValuesButNeverTheRealm) {
    const std::string realm = uniqueId("realm"), otherRealm = uniqueId("realm");
    const std::string id = uniqueId("given-id");
    // Key case is varied on purpose: WATCHLIST_TYPE_ID and Description must still be recognised.
    // The negative threshold and ttl are kept as given, while realm_id names a foreign realm that
    // must lose to the caller's.
    const std::string body =
        R"({"watchlist_id":")" + id + R"(","WATCHLIST_TYPE_ID":5,"realm_id":")" + otherRealm +
        R"(","name":"n","Description":"d","threshold":-0.2,"action":"a","protected":1,"ttl_days":-3})";
    StatementLog log;
    auto r = call("POST", "/api/watchlist/watchlist", caller(realm, 2), body);
    EXPECT_EQ(
        r.body,
        R"({"code":200,"data":{"watchlist_id":")" + id + R"(","watchlist_type_id":5,"realm_id":")" + realm +
            R"(","name":"n","description":"d","threshold":-0.2,"action":"a","protected":1,"ttl_days":-3,"entries":null},"error":""})");
    EXPECT_EQ(
        sql_rows(
            "SELECT watchlist_type_id, realm_id, name, description, threshold, action, protected, ttl_days "
            "FROM \"watchlist\" WHERE watchlist_id = " +
            sql_literal(id)),
        (std::vector<std::vector<std::string>>{{"5", realm, "n", "d", "-0.200000", "a", "1", "-3"}}));
    // The realm named in the body must not receive a row either.
    EXPECT_EQ(rowCount("watchlist", "realm_id = " + sql_literal(otherRealm)), "0");
    // A given id adds watchlist_id as the first column, so there are ten placeholders and the
    // realm moves from $2 to $3.
    auto params = expectTransaction(
        log,
        {R"(INSERT INTO "watchlist" ("watchlist_id","watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING "watchlist"."watchlist_id")",
         kDeleteEntries});
    ASSERT_EQ(params.size(), 2u);
    EXPECT_EQ(params[1], "$1 = '" + id + "'");
    // The 32-bit threshold goes out as the double that equals it.
    EXPECT_TRUE(params[0].starts_with("$1 = '" + id + "', $2 = '5', $3 = '" + realm +
                                      "', $4 = 'n', $5 = 'd', $6 = '-0.20000000298023224', $7 = 'a'"))
        << params[0];

    // The same id again: the insert fails, is rolled back and answered as a database error.
    StatementLog again;
    // Sent by the same caller with another name, so that a row overwritten by mistake would show
    // in the last check.
    r = call("POST", "/api/watchlist/watchlist", caller(realm, 2),
             R"({"watchlist_id":")" + id + R"(","name":"dup"})");
    EXPECT_TRUE(expectDBError(r).starts_with("create new watchlist: ")) << r.body;
    // ROLLBACK must come directly after the failed INSERT, so the DELETE on the entries that
    // normally follows is not sent.
    expectTransaction(
        again,
        {R"(INSERT INTO "watchlist" ("watchlist_id","watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING "watchlist"."watchlist_id")"},
        "ROLLBACK");
    // The first watchlist keeps its name "n" and is not replaced by "dup".
    EXPECT_EQ(sql_exec("SELECT name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(id)), "n");
}

TEST_F(Watchlists, CreateWithEntriesStoresThemInTheSameTransaction) {
    const std::string realm = uniqueId("realm");
    const std::string insertWl =
        R"(INSERT INTO "watchlist" ("watchlist_id","watchlist_type_id","realm_id","name","description","threshold","action","updated_at","protected","ttl_days") VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10) RETURNING "watchlist"."watchlist_id")";
    // An entry without an id omits the id column and lets the database choose; the variant below
    // is for entries that bring their own.
    const std::string insertEntry =
        R"(INSERT INTO "watchlist_entries" ("watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4) RETURNING "watchlist_entries"."watchlist_entry_id")";
    const std::string insertEntryWithId =
        R"(INSERT INTO "watchlist_entries" ("watchlist_entry_id","watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4,$5) RETURNING "watchlist_entries"."watchlist_entry_id")";

    // An empty list creates the watchlist alone and is answered as [].
    {
        StatementLog log;
        auto r =
            call("POST", "/api/watchlist/watchlist", caller(realm, 2), R"({"name":"none","entries":[]})");
        EXPECT_EQ(r.status, 200) << r.body;
        // The answer keeps the difference between a list given as empty, written [], and no list
        // at all, which the defaults test sees as null.
        EXPECT_TRUE(r.body.ends_with(R"("ttl_days":-1,"entries":[]},"error":""})")) << r.body;
        EXPECT_FALSE(logged(log, R"(INSERT INTO "watchlist_entries")")) << dump(log);
    }

    const std::string wl = uniqueId("wl"), named = uniqueId("entry");
    StatementLog log;
    // The first entry has no id; the second has one, plus a watchlist_id that must be overruled.
    // Entry values travel as base64: QUJD is expected in the table as ABC, eHl6 as xyz and MTIz as
    // 123. The expiry 05:05:06+01:00 must be stored as 04:05:06, in UTC.
    auto r = call(
        "POST", "/api/watchlist/watchlist", caller(realm, 2),
        R"({"watchlist_id":")" + wl + R"(","name":"with entries","entries":[)" +
            R"({"description":"plain","entry":["QUJD"]},)" + R"({"watchlist_entry_id":")" + named +
            R"(","watchlist_id":"ignored","description":"dated","entry":["eHl6","MTIz"],"expire_date":"2031-02-03T05:05:06+01:00"}]})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Sorting by description puts "dated" before "plain", the reverse of the request, so rows[0]
    // is the second entry sent.
    auto rows = sql_rows(
        "SELECT watchlist_entry_id, description, array_length(entry, 1), encode(entry[1], 'escape'), "
        "coalesce(encode(entry[2], 'escape'), ''), coalesce(expire_date::text, '') FROM "
        "\"watchlist_entries\" "
        "WHERE watchlist_id = " +
        sql_literal(wl) + " ORDER BY description");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{named, "dated", "2", "xyz", "123", "2031-02-03 04:05:06"}));
    // Skips column 0, the id made by the database; it is compared with the answer further down.
    EXPECT_EQ((std::vector<std::string>(rows[1].begin() + 1, rows[1].end())),
              (std::vector<std::string>{"plain", "1", "ABC", "", ""}));
    // The answer reports the stored entries with their ids and owner.
    json::value v = parseBody(r);
    const json::array& entries = v.at("data").at("entries").as_array();
    ASSERT_EQ(entries.size(), 2u) << r.body;
    // The answer keeps the order of the request, so its first entry matches rows[1] of the sorted
    // query.
    EXPECT_EQ(entries[0].at("watchlist_entry_id").as_string(), rows[1][0]) << r.body;
    EXPECT_EQ(entries[1].at("watchlist_entry_id").as_string(), named) << r.body;
    for (const auto& e : entries) EXPECT_EQ(e.at("watchlist_id").as_string(), wl) << r.body;
    // Each entry gets its own INSERT, in request order, and the form of the statement depends on
    // whether that entry brought an id.
    expectTransaction(log, {insertWl, kDeleteEntries, insertEntry, insertEntryWithId});

    // All or nothing: the second entry clashes with the first, so neither the watchlist nor any
    // entry is kept.
    const std::string wl2 = uniqueId("wl"), dup = uniqueId("entry");
    StatementLog failing;
    // Both entries use the id in dup. The first INSERT succeeds inside the transaction and the
    // second breaks the key, so the rollback has real work to undo.
    r = call("POST", "/api/watchlist/watchlist", caller(realm, 2),
             R"({"watchlist_id":")" + wl2 + R"(","entries":[{"watchlist_entry_id":")" + dup +
                 R"(","entry":["QQ=="]},{"watchlist_entry_id":")" + dup + R"(","entry":["Qg=="]}]})");
    EXPECT_TRUE(expectDBError(r).starts_with("create new watchlist: ")) << r.body;
    EXPECT_EQ(rowCount("watchlist", "watchlist_id = " + sql_literal(wl2)), "0");
    EXPECT_EQ(rowCount("watchlist_entries",
                       "watchlist_entry_id = " + sql_literal(dup) + " OR watchlist_id = " + sql_literal(wl2)),
              "0");
    // The second entry INSERT is logged although it fails, so four statements stand before the
    // ROLLBACK.
    expectTransaction(failing, {insertWl, kDeleteEntries, insertEntryWithId, insertEntryWithId}, "ROLLBACK");
}

TEST_F(Watchlists, UpdateWithOnlyANameRewritesNameRealmAndId) {
    const std::string realm = uniqueId("realm");
    // Ttl 30 and type 4 are not zero, so the comparison below would notice if the update cleared
    // members that the body leaves out.
    const std::string id = insertWatchlist(realm, "before", 0, 30, 4);
    const std::string columns =
        "SELECT watchlist_type_id, realm_id, name, description, threshold, action, protected, ttl_days, "
        "updated_at "
        "FROM \"watchlist\" WHERE watchlist_id = ";
    auto before = sql_rows(columns + sql_literal(id));
    ASSERT_EQ(before.size(), 1u);

    StatementLog log;
    // The answer and the row differ here: the answer shows a zero threshold and ttl for members
    // that were not sent, while the stored values stay as they were.
    auto r = call("PUT", wlTarget(id), caller(realm, 2), R"({"name":"renamed"})");
    // Built from what was sent to the store: empty members come back in their adapter forms.
    EXPECT_EQ(
        r.body,
        R"({"code":200,"data":{"watchlist_id":")" + id +
            R"(","name":"renamed","threshold":"0.000000","updated_at":-62135596800,"ttl_days":"0","entries":null},"error":""})");
    auto after = sql_rows(columns + sql_literal(id));
    ASSERT_EQ(after.size(), 1u);
    // Starts from the row as it was and replaces index 2, the name in the column list above, so a
    // change to another column fails the comparison.
    auto expected = before[0];
    expected[2] = "renamed";
    EXPECT_EQ(after[0], expected);  // updated_at included
    // The SET columns are in alphabetical order. The realm and the id are written even though they
    // do not change, and the numbering runs on into the WHERE part: $1 to $3 are set, $4 and $5
    // select.
    auto params = expectTransaction(
        log,
        {R"(UPDATE "watchlist" SET "name" = $1, "realm_id" = $2, "watchlist_id" = $3  WHERE (realm_id = $4 AND watchlist_id = $5))"});
    ASSERT_EQ(params.size(), 1u);
    EXPECT_EQ(params[0], "$1 = 'renamed', $2 = '" + realm + "', $3 = '" + id + "', $4 = '" + realm +
                             "', $5 = '" + id + "'");
}

TEST_F(Watchlists, UpdateSetListFollowsTheGivenMembers) {
    const std::string realm = uniqueId("realm");
    const std::string id = insertWatchlist(realm, "w", 0, 30);
    // The placeholders $3 and $4 fit the bare form, which sets two columns. The statements with a
    // third column below spell out their own WHERE.
    const std::string whereTail = "  WHERE (realm_id = $3 AND watchlist_id = $4)";
    const std::string bare = R"(UPDATE "watchlist" SET "realm_id" = $1, "watchlist_id" = $2)" + whereTail;

    // The cases run in order on one row: the ttl of 45 set by one case is what the next expects to
    // find. A ttl of "0" or "-1", an unreadable threshold or a list of entries is answered with
    // 200 but adds no column.
    struct Case {
        std::string body;
        std::string statement;
        std::string threshold, ttl;  // stored afterwards
    } cases[] = {
        {R"({"ttl_days":"0"})", bare, "0.700000", "30"},
        {R"({"ttl_days":"-1"})", bare, "0.700000", "30"},
        {R"({"threshold":"abc"})", bare, "0.700000", "30"},
        {R"({"entries":[]})", bare, "0.700000", "30"},
        {R"({"entries":[{"entry":["QUJD"]}]})", bare, "0.700000", "30"},
        {R"({"ttl_days":"45"})",
         R"(UPDATE "watchlist" SET "realm_id" = $1, "ttl_days" = $2, "watchlist_id" = $3  WHERE (realm_id = $4 AND watchlist_id = $5))",
         "0.700000", "45"},
        {R"({"threshold":"0.25"})",
         R"(UPDATE "watchlist" SET "realm_id" = $1, "threshold" = $2, "watchlist_id" = $3  WHERE (realm_id = $4 AND watchlist_id = $5))",
         "0.250000", "45"},
    };
    for (const auto& k : cases) {
        StatementLog log;
        auto r = call("PUT", wlTarget(id), caller(realm, 2), k.body);
        EXPECT_EQ(r.status, 200) << k.body << ": " << r.body;
        // Even an update that adds no column of its own is sent, as the bare statement, inside a
        // transaction.
        expectTransaction(log, {k.statement});
        EXPECT_EQ(
            sql_rows("SELECT threshold, ttl_days FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(id)),
            (std::vector<std::vector<std::string>>{{k.threshold, k.ttl}}))
            << k.body;
    }
    // Entries are never written through an update.
    EXPECT_EQ(rowCount("watchlist_entries", "watchlist_id = " + sql_literal(id)), "0");

    // Every member given, on an unprotected watchlist.
    StatementLog log;
    auto r = call(
        "PUT", wlTarget(id), caller(realm, 2),
        R"({"watchlist_type_id":4,"name":"n","description":"d2","threshold":"0.7","action":"act","ttl_days":"12"})");
    EXPECT_EQ(
        r.body,
        R"({"code":200,"data":{"watchlist_id":")" + id +
            R"(","watchlist_type_id":4,"name":"n","description":"d2","threshold":"0.700000","action":"act","updated_at":-62135596800,"ttl_days":"12","entries":null},"error":""})");
    // Eight columns are set, so the WHERE part uses $9 and $10. "protected" is missing because
    // this watchlist is not protected; for a protected one it is written as well.
    auto params = expectTransaction(
        log,
        {R"(UPDATE "watchlist" SET "action" = $1, "description" = $2, "name" = $3, "realm_id" = $4, "threshold" = $5, "ttl_days" = $6, "watchlist_id" = $7, "watchlist_type_id" = $8  WHERE (realm_id = $9 AND watchlist_id = $10))"});
    ASSERT_EQ(params.size(), 1u);
    // The text 0.7 is held as a 32-bit float and sent as a double, which gives 0.699999988079071.
    // The answer above prints the same value with six decimals as 0.700000.
    EXPECT_NE(params[0].find("$5 = '0.699999988079071'"), std::string::npos) << params[0];

    // Adapter-form types are strict: numbers where texts are due fail, and change nothing.
    for (const std::string body :
         {R"({"threshold":0.3})", R"({"ttl_days":5})", "", "{", R"({"updated_at":"1"})"}) {
        // The updated_at body is the opposite case: text where a number is due. The empty and the
        // cut-off body fail as JSON.
        expectParamsError(call("PUT", wlTarget(id), caller(realm, 2), body), "input json", body);
    }
    // The values are those of the full update before the loop, so none of the refused bodies
    // reached the row.
    EXPECT_EQ(sql_rows("SELECT name, threshold, ttl_days FROM \"watchlist\" WHERE watchlist_id = " +
                       sql_literal(id)),
              (std::vector<std::vector<std::string>>{{"n", "0.700000", "12"}}));
}

TEST_F(Watchlists, UpdateKeepsIdRealmAndProtectionWhateverTheBodySays) {
    const std::string realm = uniqueId("realm");
    // Protected, so the update needs a level 3 caller.
    const std::string id = insertWatchlist(realm, "locked", 1);
    StatementLog log;
    auto r = call("PUT", wlTarget(id), caller(realm, 3),
                  R"({"name":"x","watchlist_id":"other-id","protected":0,"realm_id":"elsewhere"})");
    EXPECT_EQ(r.status, 200) << r.body;
    auto params = expectTransaction(
        log,
        {R"(UPDATE "watchlist" SET "name" = $1, "protected" = $2, "realm_id" = $3, "watchlist_id" = $4  WHERE (realm_id = $5 AND watchlist_id = $6))"});
    ASSERT_EQ(params.size(), 1u);
    // The body asks for protected 0, but the stored value 1 is written back. Id and realm likewise
    // come from the path and the caller, not from the body.
    EXPECT_EQ(params[0], "$1 = 'x', $2 = '1', $3 = '" + realm + "', $4 = '" + id + "', $5 = '" + realm +
                             "', $6 = '" + id + "'");
    EXPECT_EQ(sql_rows("SELECT realm_id, name, protected FROM \"watchlist\" WHERE watchlist_id = " +
                       sql_literal(id)),
              (std::vector<std::vector<std::string>>{{realm, "x", "1"}}));
    // Neither value from the body may turn up on a row.
    EXPECT_EQ(rowCount("watchlist", "watchlist_id = 'other-id' OR realm_id = 'elsewhere'"), "0");
}

TEST_F(Watchlists, UpdateDecodesTheBodyBeforeLookingTheWatchlistUp) {
    const std::string realm = uniqueId("realm");
    const std::string foreign = insertWatchlist(uniqueId("realm"), "foreign");
    // Uses one id that does not exist and one from another realm; both must behave alike.
    for (const std::string& id : {uniqueId("no-such-watchlist"), foreign}) {
        // A threshold given as a number cannot be decoded, so the answer is 400 even though the
        // watchlist cannot be found. With the valid body below, the same id gives 404.
        expectParamsError(call("PUT", wlTarget(id), caller(realm, 2), R"({"threshold":1})"), "input json",
                          id);
        auto r = call("PUT", wlTarget(id), caller(realm, 2), R"({"name":"x"})");
        EXPECT_EQ(r.status, 404) << r.body;
        EXPECT_EQ(r.body, kNotFound);
    }
    EXPECT_EQ(sql_exec("SELECT name FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(foreign)),
              "foreign");
}

TEST_F(Watchlists, GivenUpdatedAtIsStoredAndSeenByLaterPolls) {
    const std::string realm = uniqueId("realm");
    const std::string id = insertWatchlist(realm, "w");
    // Moves the row back to a known time, so that the first poll finds nothing and the later
    // change stands out.
    sql_exec("UPDATE \"watchlist\" SET updated_at = '2000-01-01 00:00:00' WHERE watchlist_id = " +
             sql_literal(id));
    Caller c = caller(realm, 2);
    const long long t = 1'900'000'000;  // 2030-03-17 17:46:40 UTC

    // 946684800 is 2000-01-01 00:00:00 UTC, exactly the stored time. The poll wants rows later
    // than ts, so an equal time is not reported.
    EXPECT_EQ(call("GET", "/api/watchlist/updates?ts=946684800", c).body, kEmptyList);

    StatementLog log;
    auto r = call("PUT", wlTarget(id), c, R"({"updated_at":)" + std::to_string(t) + "}");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find(R"("updated_at":1900000000,)"), std::string::npos) << r.body;
    auto params = expectTransaction(
        log,
        {R"(UPDATE "watchlist" SET "realm_id" = $1, "updated_at" = $2, "watchlist_id" = $3  WHERE (realm_id = $4 AND watchlist_id = $5))"});
    ASSERT_EQ(params.size(), 1u);
    // The Unix seconds go to the database as a UTC date and time in text form.
    EXPECT_NE(params[0].find("$2 = '2030-03-17 17:46:40'"), std::string::npos) << params[0];
    EXPECT_EQ(sql_exec("SELECT updated_at FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(id)),
              "2030-03-17 17:46:40");

    // The boundary from both sides: one second before t finds the watchlist, and t itself does
    // not.
    EXPECT_EQ(idsIn(call("GET", "/api/watchlist/updates?ts=" + std::to_string(t - 1), c)),
              std::set<std::string>{id});
    EXPECT_EQ(call("GET", "/api/watchlist/updates?ts=" + std::to_string(t), c).body, kEmptyList);
}

TEST_F(Watchlists, DeleteRemovesTheEntriesThenTheWatchlist) {
    const std::string realm = uniqueId("realm");
    const std::string id = insertWatchlist(realm, "doomed");
    // A second watchlist with an entry in the same realm shows that the delete is limited to the
    // id in the path.
    const std::string keep = insertWatchlist(realm, "kept");
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
             sql_literal(id) + ", 'a', ARRAY['\\x41'::bytea]), (" + sql_literal(id) +
             ", 'b', ARRAY['\\x42'::bytea]), (" + sql_literal(keep) + ", 'c', ARRAY['\\x43'::bytea])");

    StatementLog log;
    auto r = call("DELETE", wlTarget(id), caller(realm, 2));
    EXPECT_EQ(r.status, 200);
    // A delete has nothing to return, so the data member is left out.
    EXPECT_EQ(r.body, R"({"code":200,"error":""})");
    EXPECT_EQ(rowCount("watchlist", "watchlist_id = " + sql_literal(id)), "0");
    EXPECT_EQ(rowCount("watchlist_entries", "watchlist_id = " + sql_literal(id)), "0");
    EXPECT_EQ(rowCount("watchlist_entries", "watchlist_id = " + sql_literal(keep)), "1");
    EXPECT_EQ(rowCount("watchlist", "watchlist_id = " + sql_literal(keep)), "1");

    // One transaction: the watchlist's row locked first, then its entries and the watchlist.
    auto params = expectTransaction(
        log,
        {R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR UPDATE)",
         kDeleteEntries, R"(DELETE FROM "watchlist"  WHERE "watchlist"."watchlist_id" = $1)"});
    // The locking read checks id and realm together; the two deletes then go by id alone. A change
    // that drops the locking read would also drop the realm condition from this transaction.
    const std::string key = "$1 = '" + id + "'";
    EXPECT_EQ(params, (std::vector<std::string>{key + ", $2 = '" + realm + "'", key, key}));

    // Repeating the delete is answered like an unknown id, not as a second success.
    r = call("DELETE", wlTarget(id), caller(realm, 2));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, kNotFound);
}

TEST_F(Watchlists, PollRefusesBadTimesAndLevelZero) {
    Caller c = caller(uniqueId("realm"), 1);
    // The time is required, so a missing and an empty ts are refused alike. The 20 digits exceed a
    // signed 64-bit integer, whose maximum has 19, and %20 puts a blank before an otherwise good
    // number.
    for (const std::string query :
         {"", "?ts=", "?ts=abc", "?ts=1.5", "?ts=99999999999999999999", "?ts=%201"}) {
        expectParamsError(call("GET", "/api/watchlist/updates" + query, c), "ts", query);
    }
    // The ts is valid here, so the refusal comes from the level alone. Unlike the watchlist
    // listing, the poll answers level 0 with 401 and not with an empty list.
    auto r = call("GET", "/api/watchlist/updates?ts=0", caller(c.realm, 0));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, kUnauthorized);
}

TEST_F(Watchlists, PollSelectsByUpdateTimeWithEntriesAndProtection) {
    const std::string realm = uniqueId("realm");
    // "updated_at" exactly at 1970: later than -1, not later than 0.
    const std::string epoch = insertWatchlist(realm, "epoch");
    sql_exec("UPDATE \"watchlist\" SET updated_at = '1970-01-01 00:00:00' WHERE watchlist_id = " +
             sql_literal(epoch));
    EXPECT_EQ(idsIn(call("GET", "/api/watchlist/updates?ts=-1", caller(realm, 1))),
              std::set<std::string>{epoch});
    EXPECT_EQ(call("GET", "/api/watchlist/updates?ts=0", caller(realm, 1)).body, kEmptyList);

    // Taken before the watchlists are created, so that their update times can be checked against
    // it.
    const long long start = nowUnix();
    auto created = call("POST", "/api/watchlist/watchlist", caller(realm, 2), R"({"name":"plain"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string plain(parseBody(created).at("data").at("watchlist_id").as_string());
    const std::string withEntry = uniqueId("wl");
    // The entry id is derived from the unique watchlist id, so it can be predicted in the expected
    // text without clashing with other runs.
    created =
        call("POST", "/api/watchlist/watchlist", caller(realm, 2),
             R"({"watchlist_id":")" + withEntry + R"(","name":"full","entries":[{"watchlist_entry_id":"e-)" +
                 withEntry + R"(","description":"x","entry":["QUJD"]}]})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string locked = insertWatchlist(realm, "locked", 1);
    sql_exec(
        "INSERT INTO \"watchlist_entries\" (watchlist_entry_id, watchlist_id, description, entry) VALUES "
        "('p-" +
        locked + "', " + sql_literal(locked) + ", 'secret', ARRAY['\\x53'::bytea])");

    // A margin of 60 seconds before the creation. The watchlist dated 1970 stays far outside it,
    // so it is missing from the expected sets below.
    const std::string ts = std::to_string(start - 60);
    const std::string listStmt = R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1) AND (updated_at > $2))";
    for (int level : {1, 2, 3}) {
        StatementLog log;
        auto r = call("GET", "/api/watchlist/updates?ts=" + ts, caller(realm, level));
        ASSERT_EQ(r.status, 200) << r.body;
        std::set<std::string> expected{plain, withEntry};
        // The protected watchlist is handed out from level 3 on; levels 1 and 2 get a shorter
        // list, not an error.
        if (level == 3) expected.insert(locked);
        EXPECT_EQ(idsIn(r), expected) << "level " << level << ": " << r.body;
        // Searches the whole body, so the protected entry's description would be noticed wherever
        // it appeared.
        if (level < 3) {
            EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
        }

        // Adapter form, entries in record form; [] for a watchlist without entries.
        json::value p = elementWithId(r, plain);
        // Guards the at() call below, since a watchlist that was not found comes back as a JSON
        // null.
        ASSERT_TRUE(p.is_object()) << r.body;
        const long long updated = p.at("updated_at").as_int64();
        // One second of tolerance on either side, because the times are whole seconds taken at
        // different moments.
        EXPECT_GE(updated, start - 1);
        EXPECT_LE(updated, nowUnix() + 1);
        // The time is taken from the answer itself, as the test cannot know it beforehand. In this
        // form threshold and ttl are quoted texts, while updated_at is a number.
        EXPECT_NE(r.body.find(R"({"watchlist_id":")" + plain +
                              R"(","name":"plain","threshold":"0.500000","updated_at":)" +
                              std::to_string(updated) + R"(,"ttl_days":"-1","entries":[]})"),
                  std::string::npos)
            << r.body;
        EXPECT_NE(
            r.body.find(R"("entries":[{"watchlist_entry_id":"e-)" + withEntry + R"(","watchlist_id":")" +
                        withEntry + R"(","description":"x","entry":["QUJD"]}]})"),
            std::string::npos)
            << r.body;
        // The single byte 0x53 inserted above must come back in base64 as Uw==.
        if (level == 3) {
            EXPECT_NE(
                r.body.find(R"("entries":[{"watchlist_entry_id":"p-)" + locked + R"(","watchlist_id":")" +
                            locked + R"(","description":"secret","entry":["Uw=="]}]})"),
                std::string::npos)
                << r.body;
        }

        EXPECT_TRUE(expectRead(log, listStmt).starts_with("$1 = '" + realm + "', $2 = '")) << dump(log);
        // One placeholder per watchlist handed out; protected ones below level 3 are not asked for.
        const std::string in =
            level == 3 ? R"(SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ($1,$2,$3)))"
                       : R"(SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ($1,$2)))";
        // The search is for the exact text, so finding it also proves the number of placeholders.
        // The order of the ids is not fixed, which is why each is looked up in the parameters
        // separately.
        const std::string inParams = expectRead(log, in);
        EXPECT_NE(inParams.find("'" + plain + "'"), std::string::npos) << inParams;
        EXPECT_NE(inParams.find("'" + withEntry + "'"), std::string::npos) << inParams;
        // Compares two truth values: the protected id must be among the parameters at level 3 and
        // absent at levels 1 and 2.
        EXPECT_EQ(inParams.find("'" + locked + "'") != std::string::npos, level == 3) << inParams;
    }

    // Nothing changed since: no entry statement follows the empty first result.
    StatementLog log;
    // A time one hour ahead is later than the watchlists made above, so the first query returns no
    // rows.
    EXPECT_EQ(
        call("GET", "/api/watchlist/updates?ts=" + std::to_string(nowUnix() + 3600), caller(realm, 3)).body,
        kEmptyList);
    // expectRead waits until the list query has reached the log, so the check for a missing entry
    // query is not made before this poll shows up there.
    expectRead(log, listStmt);
    EXPECT_FALSE(logged(log, R"(SELECT * FROM "watchlist_entries")")) << dump(log);
}

}  // namespace
}  // namespace brimvale::test
