// Text entries end to end: create, list, read, change and delete over real HTTP, checked against
// the stored rows and the statements PostgreSQL logged.

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

namespace json = boost::json;

// Sends text-entry requests to the service and checks the effect in the HTTP answer, in the row
// read back by stored() and in the statements PostgreSQL logged. setup() supplies a realm, a
// watchlist and a caller who may write; create() makes entries through the endpoint, while the
// level and facial tests insert theirs with SQL. A StatementLog has to exist before the request it
// watches; expectOwnTransaction then polls it and follows one connection by pid from BEGIN to
// COMMIT. This constant is where a default expiry stops growing, however long the watchlist's
// retention is.
constexpr std::int64_t kLatestExpiry = 253402300799;  // 9999-12-31T23:59:59Z

// The stored row of an entry, as the tests look at it.
struct StoredEntry {
    // Stays false when the query finds no row; the other fields then keep their defaults and say
    // nothing about the table.
    bool exists = false;
    std::optional<std::string> description;  // nullopt for NULL
    std::string entry;                       // bytea[] in PostgreSQL's text form
    std::optional<std::int64_t> expire;      // whole seconds, rounded down; nullopt for NULL
    std::string watchlistId;
    // Compared as text, in the form PostgreSQL prints a timestamp, such as "1970-01-01 00:01:40".
    std::string updatedAt;  // as text
};

// Reads the row directly with SQL, past the service, so an error in the service's own reading
// cannot hide one in its writing. The indexes r[0] to r[6] follow the order of the select list and
// must change with it.
StoredEntry stored(const std::string& id) {
    // The two IS NULL columns are selected beside the values so that NULL and empty text can be
    // told apart. floor rounds towards the past for dates before 1970 too.
    auto rows = sql_rows(
        "SELECT description, description IS NULL, entry::text, floor(extract(epoch from "
        "expire_date))::bigint, "
        "expire_date IS NULL, watchlist_id, updated_at::text FROM \"watchlist_entries\" WHERE "
        "watchlist_entry_id = " +
        sql_literal(id));
    StoredEntry s;
    if (rows.empty()) return s;
    const auto& r = rows.front();
    s.exists = true;
    // "t" is PostgreSQL's text for true, here meaning that the description is NULL.
    if (r[1] != "t") s.description = r[0];
    s.entry = r[2];
    // std::stoll throws on text without a number, so r[3] is parsed only for a date that is not
    // NULL.
    if (r[4] != "t") s.expire = std::stoll(r[3]);
    s.watchlistId = r[5];
    s.updatedAt = r[6];
    return s;
}

// Adds two shortcuts that go through the HTTP endpoint as the setup's writer, so what they create
// or list has passed the service's own checks.
class Entries : public ServiceSuite {
protected:
    // Creates an entry through the endpoint and returns its answer's data.
    static json::object create(const Setup& s, const std::string& body) {
        auto r = call("POST", "/api/watchlist/entry/" + s.wl, s.writer, body);
        EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
        // The function returns a value and so cannot use ASSERT; throwing ends the test before it
        // works on an entry that was not made.
        if (r.status != 200) throw std::runtime_error("create failed: " + r.body);
        return dataOf(r).as_object();
    }
    // The entry ids listed for a state query ("" for none).
    static std::set<std::string> listedIds(const Setup& s, const std::string& query) {
        // The query is appended as given, so it brings its own question mark.
        auto r = call("GET", "/api/watchlist/entry/" + s.wl + query, s.writer);
        // A set ignores the order of the list, which the tests do not fix.
        std::set<std::string> ids;
        // Kept in a named variable because the loop walks an array inside it; a temporary could be
        // gone before the first step.
        const json::value data = dataOf(r);
        for (const auto& e : data.as_array()) ids.insert(str(e.as_object(), "watchlist_entry_id"));
        return ids;
    }
};

// Polls the statement log until `pred` holds for what was logged (the log is written by the
// server processes as they receive statements), then returns the entries.
template <class Pred>
std::vector<LoggedStatement> logUntil(StatementLog& log, Pred pred) {
    std::vector<LoggedStatement> seen;
    // At most 60 rounds of 50 ms, about 3 seconds, before giving up.
    for (int i = 0; i < 60; ++i) {
        seen = log.entries();
        if (pred(seen)) return seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On timeout the last view is returned although pred does not hold, so callers must check it
    // themselves and can print it.
    return seen;
}

// Compares whole statements, blanks included; a statement that merely contains the text does not
// count.
bool hasText(const std::vector<LoggedStatement>& log, const std::string& text) {
    for (const auto& s : log)
        if (s.text == text) return true;
    return false;
}

// The pid in brackets shows which connection sent a line, as statements of several connections can
// be mixed in the log.
std::string dump(const std::vector<LoggedStatement>& log) {
    std::string out;
    for (const auto& s : log) out += "  [" + std::to_string(s.pid) + "] " + s.text + "\n";
    return out;
}

// FOR KEY SHARE locks the watchlist row until the transaction ends: it cannot be deleted while an
// entry is being written, yet other entry writes can hold it at the same time.
const std::string kHoldWatchlist =
    R"(SELECT watchlist_id FROM "watchlist"  WHERE (watchlist_id = $1 AND realm_id = $2) FOR KEY SHARE)";

// `text` was sent once, in a transaction of its own that held the entry's watchlist: on a
// connection whose previous statements were BEGIN READ WRITE and the hold, and whose next one was
// COMMIT. Returns the logged statement (with its parameters).
LoggedStatement expectOwnTransaction(StatementLog& log, const std::string& text) {
    // Finding the statement is not enough: the wait goes on until the same connection has logged a
    // later one, otherwise COMMIT might not be there yet.
    auto seen = logUntil(log, [&](const auto& l) {
        for (size_t i = 0; i < l.size(); ++i) {
            if (l[i].text != text) continue;
            for (size_t k = i + 1; k < l.size(); ++k)
                if (l[k].pid == l[i].pid) return true;
        }
        return false;
    });
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].text != text) continue;
        std::vector<std::string> before;  // the connection's earlier statements, last first
        // Counts down from i - 1 to 0 without the unsigned index wrapping in the body: i = 3
        // visits 2, 1, 0, and i = 0 visits nothing. Lines of other connections are passed over,
        // and two hits are enough.
        for (size_t j = i; j-- > 0 && before.size() < 2;)
            if (seen[j].pid == seen[i].pid) before.push_back(seen[j].text);
        std::string after;
        for (size_t k = i + 1; k < seen.size(); ++k)
            if (seen[k].pid == seen[i].pid) {
                after = seen[k].text;
                // Just the very next statement of the connection matters; without the break, after
                // would end up as its last one.
                break;
            }
        // The list runs backwards, so the hold comes before BEGIN. The parentheses around the
        // vector keep its comma from splitting the macro's arguments.
        EXPECT_EQ(before, (std::vector<std::string>{kHoldWatchlist, "BEGIN READ WRITE"})) << text << "\n"
                                                                                          << dump(seen);
        EXPECT_EQ(after, "COMMIT") << text << "\n" << dump(seen);
        return seen[i];
    }
    // Reached when the statement never turned up within the wait; the caller then goes on with an
    // empty LoggedStatement.
    ADD_FAILURE() << "not logged: " << text << "\n" << dump(seen);
    return {};
}

TEST_F(Entries, CreateWithEmptyBodyAnswersKeyAndStoresEmptyPayload) {
    Setup s = setup();
    // Made after setup() and before the request, so the INSERT is inside the watched part.
    StatementLog log;
    auto r = call("POST", "/api/watchlist/entry/" + s.wl, s.writer, "{}");
    json::object d = dataOf(r).as_object();
    const std::string id = str(d, "watchlist_entry_id");
    // The id is built into the expected texts and the SQL below, so there is no point in going on
    // without one.
    ASSERT_FALSE(id.empty());
    // TTL 0: no expiry, so no "expire_date"; nothing read back, so the unset update time.
    EXPECT_EQ(r.body, R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + s.wl +
                          R"(","updated_at":-62135596800},"error":""})");

    StoredEntry row = stored(id);
    ASSERT_TRUE(row.exists);
    EXPECT_EQ(row.description, std::optional<std::string>(""));  // empty text, never NULL
    // "{}" is PostgreSQL's text for an array without elements, not the request body and not an
    // array holding one empty text.
    EXPECT_EQ(row.entry, "{}");
    EXPECT_EQ(row.expire, std::nullopt);
    EXPECT_EQ(row.watchlistId, s.wl);

    // The body gave no key, so the column list leaves watchlist_entry_id out and the database's
    // choice comes back through RETURNING.
    LoggedStatement insert = expectOwnTransaction(
        log,
        R"(INSERT INTO "watchlist_entries" ("watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4) RETURNING "watchlist_entries"."watchlist_entry_id")");
    // The missing expiry is sent as NULL, while the missing description is sent as empty text.
    EXPECT_EQ(insert.parameters, "$1 = '" + s.wl + "', $2 = '', $3 = '{}', $4 = NULL");
}

// "Description" and "ENTRY" are matched in any letter case and "unknown" is ignored. The body's
// watchlist_id "other" loses to the one in the path, in the answer as well as in the row.
TEST_F(Entries, CreateAnswerKeepsBodyLinksAndUpdateTimeButUsesPathWatchlist) {
    Setup s = setup();
    auto d = create(s, R"({"Description":"plate","ENTRY":"KX-1","links":["a","b"],"watchlist_id":"other",)"
                       R"("updated_at":100,"unknown":1})");
    const std::string id = str(d, "watchlist_entry_id");
    // Serialised as a whole, so the members' order and the absence of further ones are checked
    // too.
    EXPECT_EQ(json::serialize(d),
              R"({"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + s.wl +
                  R"(","description":"plate","entry":"KX-1","links":["a","b"],"updated_at":100})");
    StoredEntry row = stored(id);
    EXPECT_EQ(row.watchlistId, s.wl);
    EXPECT_EQ(row.description, std::optional<std::string>("plate"));
    // The bytes 4b 58 2d 31 are K, X, minus and 1. The backslash is doubled because PostgreSQL
    // escapes it inside an array's text form.
    EXPECT_EQ(row.entry, R"({"\\x4b582d31"})");
    // An insert never writes updated_at: the body's 100 is not stored.
    EXPECT_FALSE(row.updatedAt.starts_with("1970-01-01")) << row.updatedAt;
}

TEST_F(Entries, CreateWithGivenKeyAndNonAsciiText) {
    Setup s = setup();
    const std::string key = uniqueId("entry-key");
    StatementLog log;
    auto d = create(s, R"({"watchlist_entry_id":")" + key + R"(","entry":"é<b>&"})");
    EXPECT_EQ(str(d, "watchlist_entry_id"), key);
    // With a key in the body the INSERT gains watchlist_entry_id as its first column, so there are
    // five parameters instead of four.
    expectOwnTransaction(
        log,
        R"(INSERT INTO "watchlist_entries" ("watchlist_entry_id","watchlist_id","description","entry","expire_date") VALUES ($1,$2,$3,$4,$5) RETURNING "watchlist_entries"."watchlist_entry_id")");

    // "é" is the two UTF-8 bytes c3 a9, stored as they came in a one-element array.
    StoredEntry row = stored(key);
    ASSERT_TRUE(row.exists);
    EXPECT_EQ(row.entry, R"({"\\xc3a93c623e26"})");

    auto r = call("GET", "/api/watchlist/entry/" + s.wl + "/" + key, s.writer);
    EXPECT_EQ(str(dataOf(r).as_object(), "entry"), "é<b>&");
    EXPECT_NE(r.body.find(R"("entry":"é\u003cb\u003e\u0026")"), std::string::npos) << r.body;
}

// The limit is strict: on create a positive date has to lie after the service's current second.
TEST_F(Entries, ExpiryCheckAtTheCurrentSecond) {
    Setup s = setup();
    // The current second is never in the future, whenever the service looks at its clock.
    auto r = call("POST", "/api/watchlist/entry/" + s.wl, s.writer,
                  R"({"expire_date":)" + std::to_string(nowSec()) + "}");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"debug":null,"error":"Missing/invalid request params: expire date"})");
    // The refusal has to come before the insert, so the new watchlist is still empty.
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(s.wl)),
        "0");

    // One second later is accepted. The service reads its clock between our two readings: when
    // both fall in the same second, so did the service's, and the date was one second ahead.
    bool decided = false;
    for (int attempt = 0; attempt < 5 && !decided; ++attempt) {
        const std::int64_t before = nowSec();
        auto ok = call("POST", "/api/watchlist/entry/" + s.wl, s.writer,
                       R"({"expire_date":)" + std::to_string(before + 1) + "}");
        // The clock moved on during the request, so the answer proves nothing. With before = 100
        // the date is 101; had the service read 101, refusing it would be right.
        if (nowSec() != before) continue;
        decided = true;
        json::object d = dataOf(ok).as_object();
        EXPECT_EQ(d.at("expire_date").as_int64(), before + 1);
        EXPECT_EQ(stored(str(d, "watchlist_entry_id")).expire, std::optional<std::int64_t>(before + 1));
    }
    EXPECT_TRUE(decided) << "every attempt crossed a second boundary";
}

// One entry of each kind, expired, without expiry and still running, is enough to tell the three
// lists apart by their ids.
TEST_F(Entries, NegativeExpiryIsStoredExpiredAndStateChoosesTheList) {
    Setup s = setup();
    // A negative date is accepted as given, although the current second is refused on create; it
    // is the way to get an expired entry through the endpoint.
    auto past = create(s, R"({"description":"past","expire_date":-5})");
    EXPECT_EQ(past.at("expire_date").as_int64(), -5);
    const std::string pastId = str(past, "watchlist_entry_id");
    EXPECT_EQ(stored(pastId).expire, std::optional<std::int64_t>(-5));
    const std::string never = str(create(s, R"({"description":"never"})"), "watchlist_entry_id");
    const std::string future =
        str(create(s, R"({"expire_date":)" + std::to_string(nowSec() + 3600) + "}"), "watchlist_entry_id");

    // An entry without expiry belongs to the current list. Just the exact lower-case words
    // "expired" and "all" choose another list; other values, such as "Expired" or an empty one,
    // fall back to current.
    const std::set<std::string> current{never, future}, expired{pastId}, all{pastId, never, future};
    struct Case {
        std::string query;
        std::set<std::string> ids;
    } cases[] = {
        {"", current},           {"?state=", current},      {"?state=Expired", current},
        {"?state=ALL", current}, {"?state=other", current}, {"?state=expired", expired},
        {"?state=all", all},
    };
    StatementLog log;
    for (const auto& k : cases) EXPECT_EQ(listedIds(s, k.query), k.ids) << k.query;

    auto seen = log.entries();
    // Comparing NULL with a date is never true, so the current list has to ask for NULL
    // explicitly, and the expired list leaves such entries out without saying so.
    for (
        const char* text : {
            R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date IS NULL OR expire_date > now() AT TIME ZONE 'UTC'))",
            R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1) AND (expire_date <= now() AT TIME ZONE 'UTC'))",
            R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1))",
        })
        EXPECT_TRUE(hasText(seen, text)) << text << "\n" << dump(seen);
}

// An expire_date of 0 asks for the default: the request time plus the watchlist's ttl_days. The
// largest case is 1000000000 * 86400 = 86400000000000 seconds, far past kLatestExpiry, so it
// checks the cap.
TEST_F(Entries, DefaultExpiryFromTheWatchlistRetention) {
    struct Case {
        // Whole days; zero and negative values mean that entries do not expire.
        int ttlDays;
        std::optional<std::int64_t> offset;  // seconds after the request; nullopt: no expiry
        std::optional<std::int64_t> fixed;   // an exact expiry
    } cases[] = {
        {30, 30 * 86400, std::nullopt},
        {1, 86400, std::nullopt},
        {0, std::nullopt, std::nullopt},
        {-2, std::nullopt, std::nullopt},
        // Beyond the last representable second the expiry stays at that second.
        {1000000000, std::nullopt, kLatestExpiry},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE("ttl_days " + std::to_string(k.ttlDays));
        // The retention belongs to the watchlist, so each case needs a new one.
        Setup s = setup(k.ttlDays);
        const std::int64_t before = nowSec();
        // The service reads its clock somewhere between the two readings around this call, so the
        // expiry must lie between before and after, each plus the offset. For 30 days the offset
        // is 2592000 seconds.
        auto d = create(s, R"({"expire_date":0})");
        const std::int64_t after = nowSec();
        StoredEntry row = stored(str(d, "watchlist_entry_id"));
        if (k.offset) {
            const std::int64_t exp = d.at("expire_date").as_int64();
            EXPECT_GE(exp, before + *k.offset);
            EXPECT_LE(exp, after + *k.offset);
            EXPECT_EQ(row.expire, std::optional<std::int64_t>(exp));
        } else if (k.fixed) {
            // The capped value does not depend on the clock, so it is compared exactly.
            EXPECT_EQ(d.at("expire_date").as_int64(), *k.fixed);
            EXPECT_EQ(row.expire, k.fixed);
        } else {
            EXPECT_FALSE(d.contains("expire_date")) << json::serialize(d);
            EXPECT_EQ(row.expire, std::nullopt);
        }
    }
}

TEST_F(Entries, ChangeWritesOnlyWhatTheBodySets) {
    Setup s = setup();
    // Two hours ahead, so the date is still in the future when the last case runs.
    const std::int64_t later = nowSec() + 7200;
    const std::string id =
        str(create(s, R"({"description":"first","entry":"abc","expire_date":)" + std::to_string(later) + "}"),
            "watchlist_entry_id");
    const std::string target = "/api/watchlist/entry/" + s.wl + "/" + id;

    // The cases run in order on one entry and build on each other: "first" and the expiry must
    // survive the first two changes before the third replaces them. The payload is written each
    // time, so a body without "entry" empties it.
    struct Case {
        std::string body;
        // The SET parameters are numbered first and the WHERE continues the count, so one more
        // column moves both ids of the WHERE along.
        std::string setList;  // the UPDATE's SET list as logged
        std::string answer;   // the answer's data, without the ids
        std::optional<std::string> description;
        std::string entry;
        std::optional<std::int64_t> expire;
    } cases[] = {
        // {} empties the payload and leaves description and expiry.
        {"{}",
         R"("entry" = $1, "watchlist_entry_id" = $2, "watchlist_id" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))",
         R"("updated_at":-62135596800)", "first", "{}", later},
        // An expire date of 0 cannot remove the expiry; ids in the body are ignored.
        {R"({"entry":"x","expire_date":0,"watchlist_entry_id":"other","watchlist_id":"other","links":["l"]})",
         R"("entry" = $1, "watchlist_entry_id" = $2, "watchlist_id" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))",
         R"("entry":"x","links":["l"],"updated_at":-62135596800)", "first", R"({"\\x78"})", later},
        // Every column; an expiry in the past is accepted on change.
        {R"({"description":"second","entry":"yz","expire_date":-10,"updated_at":100})",
         R"("description" = $1, "entry" = $2, "expire_date" = $3, "updated_at" = $4, "watchlist_entry_id" = $5, "watchlist_id" = $6  WHERE (watchlist_id = $7 AND watchlist_entry_id = $8))",
         R"("description":"second","entry":"yz","expire_date":-10,"updated_at":100)", "second",
         R"({"\\x797a"})", -10},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.body);
        // A new log for each case, because the first two send the same UPDATE text and the search
        // takes the first match.
        StatementLog log;
        auto r = call("PUT", target, s.writer, k.body);
        ASSERT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.body, R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" +
                              s.wl + "\"," + k.answer + R"(},"error":""})");
        LoggedStatement update = expectOwnTransaction(log, R"(UPDATE "watchlist_entries" SET )" + k.setList);
        // The last two parameters are the ids of the WHERE. Counting the dollar signs gives the
        // last number: the first case has five, so its list must end with the watchlist id
        // followed by $5 and the entry id.
        EXPECT_TRUE(update.parameters.ends_with(
            "'" + s.wl + "', $" + std::to_string(std::count(k.setList.begin(), k.setList.end(), '$')) +
            " = '" + id + "'"))
            << update.parameters;
        StoredEntry row = stored(id);
        EXPECT_EQ(row.description, k.description);
        EXPECT_EQ(row.entry, k.entry);
        EXPECT_EQ(row.expire, k.expire);
        EXPECT_EQ(row.watchlistId, s.wl);
    }
    // The body's positive updated_at is the one time the service writes updated_at.
    EXPECT_EQ(stored(id).updatedAt, "1970-01-01 00:01:40");
}

// An UPDATE or DELETE that matches no row is not an error, so both answer 200; a GET has nothing
// to show and answers 404.
TEST_F(Entries, MissingKeyChangesAndDeletesSucceedButReadsAreNotFound) {
    Setup s = setup();
    const std::string missing = uniqueId("missing");
    const std::string target = "/api/watchlist/entry/" + s.wl + "/" + missing;

    auto put = call("PUT", target, s.writer, R"({"description":"d"})");
    EXPECT_EQ(put.status, 200) << put.body;
    // The change must not create the row it did not find.
    EXPECT_FALSE(stored(missing).exists);
    auto del = call("DELETE", target, s.writer);
    EXPECT_EQ(del.status, 200);
    // A delete answers without a "data" member, whether or not a row was there.
    EXPECT_EQ(del.body, R"({"code":200,"error":""})");
    auto get = call("GET", target, s.writer);
    EXPECT_EQ(get.status, 404);
    EXPECT_EQ(get.body, R"({"code":404,"error":"Not Found"})");
}

TEST_F(Entries, ReadAndDeleteWithTheirStatements) {
    Setup s = setup();
    const std::string id = str(create(s, R"({"description":"to go","entry":"gone"})"), "watchlist_entry_id");
    const std::string target = "/api/watchlist/entry/" + s.wl + "/" + id;

    StatementLog log;
    // The expected updated_at comes from the database, rounded down to whole seconds, since the
    // row's time was set on the server and the test cannot know it beforehand.
    auto get = call("GET", target, s.writer);
    EXPECT_EQ(get.body,
              R"({"code":200,"data":{"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + s.wl +
                  R"(","description":"to go","entry":"gone","updated_at":)" +
                  std::to_string(std::stoll(sql_exec(
                      "SELECT floor(extract(epoch from updated_at))::bigint FROM \"watchlist_entries\" "
                      "WHERE watchlist_entry_id = " +
                      sql_literal(id)))) +
                  R"(},"error":""})");
    auto seen = log.entries();
    EXPECT_TRUE(hasText(
        seen, R"(SELECT * FROM "watchlist_entries"  WHERE (watchlist_id = $1 AND watchlist_entry_id = $2))"))
        << dump(seen);

    auto del = call("DELETE", target, s.writer);
    EXPECT_EQ(del.body, R"({"code":200,"error":""})");
    LoggedStatement remove = expectOwnTransaction(
        log,
        R"(DELETE FROM "watchlist_entries"  WHERE "watchlist_entries"."watchlist_entry_id" = $1 AND ((watchlist_id = $2)))");
    // The entry id comes first here and the watchlist id second, the reverse of the read's WHERE.
    EXPECT_EQ(remove.parameters, "$1 = '" + id + "', $2 = '" + s.wl + "'");
    EXPECT_FALSE(stored(id).exists);
    EXPECT_EQ(call("GET", target, s.writer).status, 404);
}

TEST_F(Entries, DeleteNeedsTheEntryInThePathsWatchlist) {
    // The same key under another watchlist of the realm is left alone.
    Setup s = setup();
    // In the same realm, so the watchlist itself is found and the watchlist_id condition on the
    // entry has to do the work.
    const std::string other = insertWatchlist(s.realm, "other");
    const std::string id = str(create(s, R"({"entry":"kept"})"), "watchlist_entry_id");
    auto del = call("DELETE", "/api/watchlist/entry/" + other + "/" + id, s.writer);
    // The same answer as for a missing key, so the row itself has to be checked.
    EXPECT_EQ(del.status, 200);
    EXPECT_TRUE(stored(id).exists);
    EXPECT_EQ(call("GET", "/api/watchlist/entry/" + other + "/" + id, s.writer).status, 404);
}

// Runs the four levels against an open, a protected and a foreign watchlist. At level 2 a
// watchlist of another realm is 404, as if it did not exist, while a protected one of the caller's
// realm is 401.
TEST_F(Entries, LevelsAndTheWatchlistCheck) {
    // Named here because the watchlists and the four callers must share it.
    const std::string realm = uniqueId("realm");
    const std::string open = insertWatchlist(realm, "open");
    const std::string locked = insertWatchlist(realm, "locked", 1);
    const std::string foreign = insertWatchlist(uniqueId("realm"), "foreign");
    // Inserted with SQL, so the setup does not depend on the rights being tested; the array has
    // one element, like a payload the text endpoint stores.
    const std::string entry =
        sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
                 sql_literal(open) + ", 'e', ARRAY[convert_to('v', 'UTF8')]) RETURNING watchlist_entry_id");
    const std::string lockedEntry =
        sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
                 sql_literal(locked) + ", 'e', ARRAY[convert_to('v', 'UTF8')]) RETURNING watchlist_entry_id");
    Caller l0 = caller(realm, 0), l1 = caller(realm, 1), l2 = caller(realm, 2), l3 = caller(realm, 3);
    const std::string unauthorized = R"({"code":401,"error":"Unauthorized"})";
    const std::string notFound = R"({"code":404,"error":"Not Found"})";
    const std::string emptyList = R"({"code":200,"data":[],"error":""})";

    struct Case {
        const char* what;
        // Points at the callers above, which outlive the table.
        const Caller* who;
        std::string method, target, body;
        int status;
        std::string answer;  // "" when only the status is checked
    } cases[] = {
        // Level 0 lists nothing, without looking the watchlist up.
        {"level 0 list", &l0, "GET", "/api/watchlist/entry/" + open, "", 200, emptyList},
        {"level 0 list of no watchlist", &l0, "GET", "/api/watchlist/entry/no-such-wl", "", 200, emptyList},
        {"level 0 read", &l0, "GET", "/api/watchlist/entry/" + open + "/" + entry, "", 401, unauthorized},
        {"level 1 list", &l1, "GET", "/api/watchlist/entry/" + open, "", 200, ""},
        {"level 1 read", &l1, "GET", "/api/watchlist/entry/" + open + "/" + entry, "", 200, ""},
        {"level 1 create", &l1, "POST", "/api/watchlist/entry/" + open, "{}", 401, unauthorized},
        {"level 1 change", &l1, "PUT", "/api/watchlist/entry/" + open + "/" + entry, "{}", 401, unauthorized},
        {"level 1 delete", &l1, "DELETE", "/api/watchlist/entry/" + open + "/" + entry, "", 401,
         unauthorized},
        {"level 1 list of no watchlist", &l1, "GET", "/api/watchlist/entry/no-such-wl", "", 404, notFound},
        {"other realm list", &l2, "GET", "/api/watchlist/entry/" + foreign, "", 404, notFound},
        {"other realm create", &l2, "POST", "/api/watchlist/entry/" + foreign, "{}", 404, notFound},
        {"protected list at 2", &l2, "GET", "/api/watchlist/entry/" + locked, "", 401, unauthorized},
        {"protected change at 2", &l2, "PUT", "/api/watchlist/entry/" + locked + "/" + lockedEntry, "{}", 401,
         unauthorized},
        {"protected read at 3", &l3, "GET", "/api/watchlist/entry/" + locked + "/" + lockedEntry, "", 200,
         ""},
    };
    for (const auto& k : cases) {
        auto r = call(k.method, k.target, *k.who, k.body);
        EXPECT_EQ(r.status, k.status) << k.what << ": " << r.body;
        if (!k.answer.empty()) {
            EXPECT_EQ(r.body, k.answer) << k.what;
        }
    }
    // None of the refused writes reached the table.
    EXPECT_EQ(stored(entry).entry, R"({"\\x76"})");
    // 76 is the seeded 'v'; a change with body {} that got through would have left an empty array.
    EXPECT_EQ(stored(lockedEntry).entry, R"({"\\x76"})");
    // The one row is the entry seeded in the open watchlist, so neither refused POST added any.
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id IN (" +
                       sql_literal(open) + ", " + sql_literal(foreign) + ")"),
              "1");
}

TEST_F(Entries, BodiesThatAreNotAnEntryAreRefused) {
    Setup s = setup();
    // Gives the PUT requests an existing target, so their 400 is due to the body and not to a
    // missing entry.
    const std::string id = str(create(s, R"({"entry":"keep"})"), "watchlist_entry_id");
    const char* bodies[] = {
        "",                        // empty
        "not json",                //
        R"({"entry":5})",          // a number where text belongs
        R"({"expire_date":"5"})",  // text where a number belongs
        R"({"expire_date":1.5})",  // not a whole number
        R"({"links":"a"})",        // not a list
        R"([])",                   // not an object
    };
    for (const char* body : bodies) {
        for (const char* method : {"POST", "PUT"}) {
            // method is a plain pointer, so it is wrapped in a string_view to compare characters
            // and not addresses. POST goes to the watchlist, PUT to the entry.
            const std::string target = std::string("/api/watchlist/entry/") + s.wl +
                                       (std::string_view(method) == "PUT" ? "/" + id : "");
            auto r = call(method, target, s.writer, body);
            EXPECT_EQ(r.status, 400) << method << " '" << body << "': " << r.body;
            // The text of the debug message is left open; the start and the end of the body are
            // fixed.
            EXPECT_TRUE(r.body.starts_with(R"({"debug":{"message":")")) << r.body;
            EXPECT_TRUE(r.body.ends_with(R"(,"error":"Missing/invalid request params: bad request json"})"))
                << r.body;
        }
    }
    // 6b 65 70 with a second 65 in the middle spells "keep", so none of the seven PUTs changed the
    // payload.
    EXPECT_EQ(stored(id).entry, R"({"\\x6b656570"})");
    // Just the entry made at the start of the test is there; the seven POSTs added nothing.
    EXPECT_EQ(
        sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(s.wl)),
        "1");
}

TEST_F(Entries, FacialEntryReadAsTextShowsItsFirstImageAndNoLinks) {
    Setup s = setup();
    // Two array elements stand for two images; the row is written with SQL because a text entry
    // holds one element at most.
    const std::string id = sql_exec(
        "INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" + sql_literal(s.wl) +
        ", 'face', ARRAY[convert_to('first image', 'UTF8'), convert_to('second image', 'UTF8')]) "
        "RETURNING watchlist_entry_id");
    auto get = call("GET", "/api/watchlist/entry/" + s.wl + "/" + id, s.writer);
    json::object d = dataOf(get).as_object();
    EXPECT_EQ(str(d, "entry"), "first image");
    // The second element must not turn up as a link either; the member is left out altogether.
    EXPECT_FALSE(d.contains("links")) << get.body;

    // The list is checked as well as the single read, so both must show the same first element.
    auto list = call("GET", "/api/watchlist/entry/" + s.wl, s.writer);
    auto all = dataOf(list).as_array();
    // Stops here if the size is wrong, because all[0] is read next.
    ASSERT_EQ(all.size(), 1u) << list.body;
    EXPECT_EQ(str(all[0].as_object(), "entry"), "first image");
    EXPECT_FALSE(all[0].as_object().contains("links")) << list.body;
}

}  // namespace
}  // namespace brimvale::test
