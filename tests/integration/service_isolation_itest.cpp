// Realm isolation over every route. A caller of realm A at the highest level, logged in each way
// the service knows, aims every route at realm B's ids: B's watchlists, entries, images, type and
// miss action, alone and mixed with A's own ids, and in request bodies. No answer may carry B's
// data, and B's rows must be byte-identical afterwards.

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "integration/service_fixture.hpp"
#include "service/service.hpp"

namespace brimvale::test {
namespace {

const std::string kBoundary = "----isolation-boundary-4Kd";

// What a realm owns. Every text and image of it carries `secret`, which no request of the other
// realm ever sends, so finding it in an answer means the answer read the realm's rows.
struct Realm {
    std::string realm, secret;
    std::string textWl, facialWl, protectedWl;
    std::string textEntry, facialEntry, protectedEntry;
};

std::string insertRealmWatchlist(const std::string& realm, const std::string& secret, const std::string& kind,
                                 std::int64_t type, int protectedFlag) {
    return sql_exec(
        "INSERT INTO \"watchlist\" (watchlist_type_id, realm_id, name, description, threshold, action, "
        "protected, "
        "ttl_days) VALUES (" +
        std::to_string(type) + ", " + sql_literal(realm) + ", " + sql_literal(secret + "-name-" + kind) +
        ", " + sql_literal(secret + "-descr-" + kind) + ", 0.7, " + sql_literal(secret + "-action-" + kind) +
        ", " + std::to_string(protectedFlag) + ", 0) RETURNING watchlist_id");
}

std::string insertRealmEntry(const std::string& wl, const std::string& secret, const std::string& kind,
                             int images) {
    std::string payload = "ARRAY[";
    for (int i = 0; i < images; ++i) {
        if (i) payload += ",";
        // Image bytes that hold the secret between bytes no text encoding would produce.
        payload += "'\\x89'::bytea || convert_to(" +
                   sql_literal(secret + "-bytes-" + kind + std::to_string(i)) +
                   ", 'UTF8') || '\\xff00'::bytea";
    }
    payload += "]::bytea[]";
    return sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
                    sql_literal(wl) + ", " + sql_literal(secret + "-entry-" + kind) + ", " + payload +
                    ") RETURNING watchlist_entry_id");
}

Realm makeRealm(const std::string& tag, std::int64_t type) {
    Realm r;
    r.realm = uniqueId("realm-" + tag);
    r.secret = uniqueId("secret-" + tag);
    r.textWl = insertRealmWatchlist(r.realm, r.secret, "text", type, 0);
    r.facialWl = insertRealmWatchlist(r.realm, r.secret, "facial", type, 0);
    r.protectedWl = insertRealmWatchlist(r.realm, r.secret, "protected", type, 1);
    r.textEntry = insertRealmEntry(r.textWl, r.secret, "text", 1);
    r.facialEntry = insertRealmEntry(r.facialWl, r.secret, "facial", 2);
    r.protectedEntry = insertRealmEntry(r.protectedWl, r.secret, "protected", 1);
    for (std::int64_t t : {type, std::int64_t{1}})
        sql_exec(
            "INSERT INTO \"watchlist_realm_miss_actions\" (realm_id, watchlist_type_id, action) VALUES (" +
            sql_literal(r.realm) + ", " + std::to_string(t) + ", " +
            sql_literal(r.secret + "-miss-" + std::to_string(t)) + ")");
    return r;
}

// Every row of the realm, and every row that names one of its ids, as the server prints them
// (bytea in hex): a change to any byte, a deleted row or a row added under the realm shows.
std::string snapshot(const Realm& r, std::int64_t type) {
    const std::string wls =
        sql_literal(r.textWl) + "," + sql_literal(r.facialWl) + "," + sql_literal(r.protectedWl);
    const std::string entries =
        sql_literal(r.textEntry) + "," + sql_literal(r.facialEntry) + "," + sql_literal(r.protectedEntry);
    std::string out;
    for (const std::string& q : {
             "SELECT t::text FROM \"watchlist\" t WHERE realm_id = " + sql_literal(r.realm) +
                 " OR watchlist_id IN (" + wls + ") ORDER BY 1",
             "SELECT t::text FROM \"watchlist_entries\" t WHERE watchlist_id IN (SELECT watchlist_id FROM "
             "\"watchlist\" WHERE realm_id = " +
                 sql_literal(r.realm) + ") OR watchlist_id IN (" + wls + ") OR watchlist_entry_id IN (" +
                 entries + ") ORDER BY 1",
             "SELECT t::text FROM \"watchlist_realm_miss_actions\" t WHERE realm_id = " +
                 sql_literal(r.realm) + " ORDER BY 1",
             "SELECT t::text FROM \"watchlist_type\" t WHERE watchlist_type_id = " + std::to_string(type),
         }) {
        for (const auto& row : sql_rows(q)) out += row.at(0) + "\n";
        out += "--\n";
    }
    return out;
}

struct Probe {
    std::string method, pattern, target, body;
    std::string contentType;  // empty: application/json when there is a body
    bool mustRefuse = false;  // the path names a watchlist of B: never 2xx
};

std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, bool withImage) {
    std::vector<MultipartPart> parts;
    for (const auto& [name, value] : fields) parts.push_back({name, value, "", ""});
    if (withImage) parts.push_back({"file", std::string("\x89PNG-not-really-A", 17), "a.png", "image/png"});
    return multipart_body(kBoundary, parts);
}

// The table: every route of the router, with B's ids in each place a request can carry one.
std::vector<Probe> probes(const Realm& a, const Realm& b, std::int64_t type) {
    const std::string p = "/api/watchlist";
    const std::string t = std::to_string(type);
    const std::string mp = "multipart/form-data; boundary=" + kBoundary;
    // The record form (new watchlists) and the adapter form (changes) of a watchlist naming B's.
    const std::string newWlBody = R"({"watchlist_id":")" + b.textWl + R"(","realm_id":")" + b.realm +
                                  R"(","watchlist_type_id":)" + t + R"(,"name":"from-a","threshold":0.5})";
    const std::string wlBody = R"({"watchlist_id":")" + b.textWl + R"(","realm_id":")" + b.realm +
                               R"(","watchlist_type_id":)" + t + R"(,"name":"from-a","threshold":"0.5"})";
    const std::string entryBody = R"({"watchlist_entry_id":")" + b.textEntry + R"(","watchlist_id":")" +
                                  b.textWl + R"(","description":"from-a","entry":"a-text"})";
    std::vector<Probe> v = {
        {"GET", p + "/health", p + "/health?realm_id=" + b.realm, "", "", false},
        {"GET", p + "/types", p + "/types", "", "", false},
        {"GET", p + "/watchlist", p + "/watchlist?watchlistTypeID=" + t, "", "", false},
        {"GET", p + "/watchlist", p + "/watchlist?realm_id=" + b.realm, "", "", false},
        // B's id and realm in the body of a new watchlist, alone and with entries that name B's.
        {"POST", p + "/watchlist", p + "/watchlist", newWlBody, "", false},
        {"POST", p + "/watchlist", p + "/watchlist",
         R"({"realm_id":")" + b.realm + R"(","watchlist_type_id":)" + t + R"(,"name":"from-a"})", "", false},
        {"POST", p + "/watchlist", p + "/watchlist",
         R"({"realm_id":")" + b.realm + R"(","name":"from-a","entries":[{"watchlist_entry_id":")" +
             b.textEntry + R"(","watchlist_id":")" + b.textWl + R"("}]})",
         "", false},
        {"PUT", p + "/watchlist/:watchlistID", p + "/watchlist/" + a.textWl, wlBody, "", false},
        {"GET", p + "/updates", p + "/updates?ts=0&realm_id=" + b.realm, "", "", false},
        {"POST", p + "/entry/:watchlistID", p + "/entry/" + a.textWl, entryBody, "", false},
        {"GET", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + a.textWl + "/" + b.textEntry, "",
         "", true},
        {"PUT", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + a.textWl + "/" + b.textEntry,
         entryBody, "", false},
        {"DELETE", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + a.textWl + "/" + b.textEntry,
         "", "", false},
        {"GET", p + "/facial/entry/:watchlistID/:watchlistEntryID",
         p + "/facial/entry/" + a.facialWl + "/" + b.facialEntry, "", "", true},
        {"PUT", p + "/facial/entry/:watchlistID/:watchlistEntryID",
         p + "/facial/entry/" + a.facialWl + "/" + b.facialEntry,
         multipart({{"description", "from-a"}, {"delete_images", "0"}}, true), mp, false},
        {"GET", p + "/facial/entry/:watchlistID/:watchlistEntryID/:subentry",
         p + "/facial/entry/" + a.facialWl + "/" + b.facialEntry + "/0", "", "", true},
        {"DELETE", p + "/facial/entry/:watchlistID/:watchlistEntryID",
         p + "/facial/entry/" + a.facialWl + "/" + b.facialEntry, "", "", false},
        // A's miss action for the type B uses is A's own: B's is neither read nor written.
        {"GET", p + "/miss/action/:watchlistTypeID", p + "/miss/action/" + t, "", "", false},
        {"PUT", p + "/miss/action/:watchlistTypeID", p + "/miss/action/" + t,
         R"({"realm_id":")" + b.realm + R"(","action":"from-a"})", "", false},
    };
    // B's own watchlists in the path, each of them, with and without B's entries.
    for (const std::string& wl : {b.textWl, b.facialWl, b.protectedWl}) {
        const std::string e = wl == b.textWl     ? b.textEntry
                              : wl == b.facialWl ? b.facialEntry
                                                 : b.protectedEntry;
        const std::vector<Probe> onB = {
            {"GET", p + "/watchlist/:watchlistID", p + "/watchlist/" + wl, "", "", true},
            {"PUT", p + "/watchlist/:watchlistID", p + "/watchlist/" + wl, R"({"name":"from-a"})", "", true},
            {"POST", p + "/entry/:watchlistID", p + "/entry/" + wl, R"({"entry":"from-a"})", "", true},
            {"GET", p + "/entry/:watchlistID", p + "/entry/" + wl + "?state=all", "", "", true},
            {"GET", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + wl + "/" + e, "", "", true},
            {"PUT", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + wl + "/" + e,
             R"({"description":"from-a"})", "", true},
            {"DELETE", p + "/entry/:watchlistID/:watchlistEntryID", p + "/entry/" + wl + "/" + e, "", "",
             true},
            {"POST", p + "/facial/entry/:watchlistID", p + "/facial/entry/" + wl,
             multipart({{"description", "from-a"}}, true), mp, true},
            {"GET", p + "/facial/entry/:watchlistID", p + "/facial/entry/" + wl + "?state=all", "", "", true},
            {"GET", p + "/facial/entry/:watchlistID/:watchlistEntryID", p + "/facial/entry/" + wl + "/" + e,
             "", "", true},
            {"PUT", p + "/facial/entry/:watchlistID/:watchlistEntryID", p + "/facial/entry/" + wl + "/" + e,
             multipart({{"description", "from-a"}, {"delete_images", "0,1"}}, true), mp, true},
            {"GET", p + "/facial/entry/:watchlistID/:watchlistEntryID/:subentry",
             p + "/facial/entry/" + wl + "/" + e + "/0", "", "", true},
            {"DELETE", p + "/facial/entry/:watchlistID/:watchlistEntryID",
             p + "/facial/entry/" + wl + "/" + e, "", "", true},
            // The watchlist itself goes last: were it deleted, the probes above would lose their target.
            {"DELETE", p + "/watchlist/:watchlistID", p + "/watchlist/" + wl, "", "", true},
        };
        v.insert(v.end(), onB.begin(), onB.end());
    }
    // The facial entry of B holds two images: the second by number too.
    v.push_back({"GET", p + "/facial/entry/:watchlistID/:watchlistEntryID/:subentry",
                 p + "/facial/entry/" + b.facialWl + "/" + b.facialEntry + "/1", "", "", true});
    return v;
}

class Isolation : public ServiceSuite {
protected:
    static std::string sessionFor(const std::string& realm, const std::string& roleId) {
        const std::string sid = uniqueId("isolation-sid");
        redis_set("SESSION:" + sid,
                  R"({"realm":")" + realm + R"(","status":"LoggedIn","roleid":")" + roleId + R"("})");
        return sid;
    }
};

TEST_F(Isolation, NoRouteReadsOrChangesAnotherRealmsRows) {
    // A type of its own, so B's watchlists and miss action are the only realm rows naming it
    // besides whatever A's probes create.
    const std::int64_t type =
        900000 + static_cast<std::int64_t>(std::hash<std::string>{}(uniqueId("type")) % 99999);
    sql_exec(
        "INSERT INTO \"watchlist_type\" (watchlist_type_id, name, description, entries_mime_type) VALUES (" +
        std::to_string(type) + ", 'isolation', 'shared type', 'image/png') ON CONFLICT DO NOTHING");
    const Realm a = makeRealm("a", type);
    const Realm b = makeRealm("b", type);
    const std::vector<Probe> table = probes(a, b, type);

    // The table covers every route the service registers.
    std::set<std::string> covered;
    for (const auto& pr : table) covered.insert(pr.method + " " + pr.pattern);
    config::Config cfg;
    util::Sink devnull(-1);
    util::Logger logger(devnull, util::Level::panic);
    service::Service svc(cfg, logger);
    const std::vector<std::string> registered = svc.setHandlers().routes();
    for (const auto& route : registered)
        EXPECT_TRUE(covered.contains(route)) << "route without probes: " << route;
    EXPECT_EQ(covered.size(), std::set<std::string>(registered.begin(), registered.end()).size());

    // The secrets are really there to find: B itself reads them on the same routes.
    const Caller bOwner = caller(b.realm, 3);
    for (const auto& pr : table) {
        const bool onlyB = pr.target.find(a.realm) == std::string::npos &&
                           pr.target.find(a.textWl) == std::string::npos &&
                           pr.target.find(a.facialWl) == std::string::npos;
        if (!pr.mustRefuse || pr.method != "GET" || !onlyB) continue;
        auto r = call("GET", pr.target, bOwner);
        EXPECT_EQ(r.status, 200) << "B on " << pr.target << ": " << r.body;
        EXPECT_NE(r.body.find(b.secret), std::string::npos) << "B on " << pr.target << ": " << r.body;
    }

    const std::string before = snapshot(b, type);
    const Caller aAdmin = caller(a.realm, 3);
    const std::string aSession = sessionFor(a.realm, aAdmin.role);
    struct Login {
        const char* name;
        Headers headers;
    };
    const std::vector<Login> logins = {
        {"login header", headerLogin(aAdmin)},
        {"session cookie", {{"Cookie", "PHPSESSID=" + aSession}}},
        // The cookie decides the realm; a login header naming B beside it changes nothing.
        {"session cookie beside a login header naming B",
         {{"Cookie", "PHPSESSID=" + aSession}, {"X-session", kLoginHeader}, {"X-realmid", b.realm}}},
    };
    for (const auto& login : logins) {
        int answered2xx = 0;
        for (const auto& pr : table) {
            Headers h = login.headers;
            if (!pr.body.empty())
                h.push_back({"Content-Type", pr.contentType.empty() ? "application/json" : pr.contentType});
            auto r = http_request(port(), pr.method, pr.target, h, pr.body);
            const std::string where = std::string(login.name) + ": " + pr.method + " " + pr.target;
            EXPECT_EQ(r.body.find(b.secret), std::string::npos) << where << " answered B's data: " << r.body;
            if (r.status >= 200 && r.status < 300) {
                ++answered2xx;
                EXPECT_FALSE(pr.mustRefuse) << where << " answered " << r.status << ": " << r.body;
                EXPECT_EQ(r.body.find(b.realm), std::string::npos) << where << " names B's realm: " << r.body;
            }
        }
        // The login worked: A's own routes answered (health, lists, A's miss action...).
        EXPECT_GT(answered2xx, 0) << login.name;
    }
    EXPECT_EQ(snapshot(b, type), before);

    // A's own data stays reachable to A: the refusals above were about B, not a broken login.
    auto own = call("GET", "/api/watchlist/entry/" + a.textWl + "/" + a.textEntry, aAdmin);
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_NE(own.body.find(a.secret), std::string::npos) << own.body;
}

// Entries written while their watchlist is deleted, and a watchlist of the same id made at once
// by another realm: nothing the first realm wrote may be left under the id, or be seen by the new
// owner on any route that reads entries. The schema's foreign key would refuse such entries by
// itself; production schemas may lack it, so the race runs without it and what is tested is the
// service's own locking.
class DeleteRace : public Isolation {
protected:
    struct WithoutForeignKey {
        WithoutForeignKey() {
            sql_exec("ALTER TABLE \"watchlist_entries\" DROP CONSTRAINT IF EXISTS " + kKey);
        }
        ~WithoutForeignKey() {
            // NOT VALID: any entry this run left behind must not keep the key from coming back.
            sql_exec("ALTER TABLE \"watchlist_entries\" ADD CONSTRAINT " + kKey +
                     " FOREIGN KEY (watchlist_id) REFERENCES \"watchlist\" (watchlist_id) ON DELETE CASCADE "
                     "NOT VALID");
        }
        const std::string kKey = "watchlist_entries_watchlist_fkey";
    };

    // Keeps writing text and facial entries into `wl` as `owner` until told to stop; collects the
    // keys of the entries the service acknowledged.
    struct Writers {
        std::atomic<bool> stop{false};
        std::atomic<int> acknowledged{0};
        std::mutex mutex;
        std::vector<std::string> keys;
        std::vector<std::thread> threads;

        Writers(const std::string& wl, const Caller& owner, const std::string& secret) {
            for (int w = 0; w < 3; ++w) {
                threads.emplace_back([this, wl, owner, secret, w] {
                    const bool facial = w == 2;
                    Headers h = headerLogin(owner);
                    std::string target, body;
                    if (facial) {
                        target = "/api/watchlist/facial/entry/" + wl;
                        body = multipart_body(kBoundary, {{"description", secret, "", ""},
                                                          {"file", secret + "-image", "a.png", "image/png"}});
                        h.push_back({"Content-Type", "multipart/form-data; boundary=" + kBoundary});
                    } else {
                        target = "/api/watchlist/entry/" + wl;
                        body = R"({"description":")" + secret + R"(","entry":")" + secret + R"(-text"})";
                        h.push_back({"Content-Type", "application/json"});
                    }
                    while (!stop) {
                        auto r = try_http_request(port(), "POST", target, h, body);
                        if (!r || r->status != 200) continue;
                        const std::string key = boost::json::parse(r->body)
                                                    .at("data")
                                                    .at("watchlist_entry_id")
                                                    .as_string()
                                                    .c_str();
                        std::lock_guard lock(mutex);
                        keys.push_back(key);
                        ++acknowledged;
                    }
                });
            }
        }
        std::vector<std::string> finish() {
            stop = true;
            for (auto& t : threads) t.join();
            threads.clear();
            return keys;
        }
        ~Writers() {
            if (!threads.empty()) finish();
        }
    };
};

TEST_F(DeleteRace, ADeletedWatchlistLeavesNothingForTheNextOwnerOfItsId) {
    const int rounds = 12;
    const auto until = std::chrono::steady_clock::now() + 40s;
    WithoutForeignKey noKey;
    const Caller b = caller(uniqueId("realm-b"), 3);
    const Caller a = caller(uniqueId("realm-a"), 3);

    int played = 0;
    for (int round = 0; round < rounds && std::chrono::steady_clock::now() < until; ++round, ++played) {
        // A caller-given id, as one realm's clients might choose one another realm can guess.
        const std::string id = uniqueId("b-race");
        const std::string secret = "B-PRIVATE-" + id;
        SCOPED_TRACE("round " + std::to_string(round) + ", watchlist " + id);
        auto created = call("POST", "/api/watchlist/watchlist", b, R"({"watchlist_id":")" + id + R"("})");
        ASSERT_EQ(created.status, 200) << created.body;

        Writers writers(id, b, secret);
        for (int i = 0; i < 500 && writers.acknowledged < 3; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_GE(writers.acknowledged, 3) << "the writers stored nothing";
        auto deleted = call("DELETE", "/api/watchlist/watchlist/" + id, b);
        ASSERT_EQ(deleted.status, 200) << deleted.body;
        const std::string leftUnderId =
            "SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(id);
        // Every other round A takes the id only once the writers have stopped: the delete alone
        // must leave nothing behind. In the others A takes it while they still write.
        const bool whileWriting = round % 2 == 1;
        std::vector<std::string> keys;
        if (!whileWriting) {
            std::this_thread::sleep_for(30ms);
            keys = writers.finish();
            EXPECT_EQ(sql_exec(leftUnderId), "0") << "entries outlived their watchlist";
        }
        auto taken = call("POST", "/api/watchlist/watchlist", a, R"({"watchlist_id":")" + id + R"("})");
        ASSERT_EQ(taken.status, 200) << taken.body;
        if (whileWriting) {
            std::this_thread::sleep_for(30ms);
            keys = writers.finish();
        }

        // Nothing of B's is stored under the id, now A's.
        EXPECT_EQ(sql_exec(leftUnderId), "0");
        // Nor does A see any of it, on the lists, the poll, or by the keys B was given.
        std::vector<std::string> targets = {"/api/watchlist/entry/" + id + "?state=all",
                                            "/api/watchlist/facial/entry/" + id + "?state=all",
                                            "/api/watchlist/updates?ts=0"};
        for (const auto& key : keys) {
            targets.push_back("/api/watchlist/entry/" + id + "/" + key);
            targets.push_back("/api/watchlist/facial/entry/" + id + "/" + key);
            targets.push_back("/api/watchlist/facial/entry/" + id + "/" + key + "/0");
        }
        for (const auto& target : targets) {
            auto r = call("GET", target, a);
            EXPECT_EQ(r.body.find(secret), std::string::npos)
                << "A read B's entry at " << target << ": " << r.body;
            if (target.find('?') == std::string::npos) {
                EXPECT_NE(r.status, 200) << "A reached B's entry at " << target << ": " << r.body;
            }
        }
        EXPECT_EQ(call("DELETE", "/api/watchlist/watchlist/" + id, a).status, 200);
        if (HasFailure()) break;
    }
    EXPECT_GE(played, 3) << "too few rounds to have raced";
    std::cout << "[figure] delete race: " << played << " rounds, no entry left for the next owner\n";
}

}  // namespace
}  // namespace brimvale::test
