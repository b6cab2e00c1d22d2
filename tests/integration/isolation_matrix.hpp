#pragma once
// The realm-isolation matrix: a caller of realm A at the highest level, logged in each way the
// service knows, aims every route at realm B's ids: B's watchlists, entries, images, type and
// miss action, alone and mixed with A's own ids, and in request bodies. No answer may carry B's
// data, and B's rows must be byte-identical afterwards. Any service that reaches the test servers
// can be put through it, however it reaches them.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "integration/service_fixture.hpp"

namespace brimvale::test {

inline const std::string kBoundary = "----isolation-boundary-4Kd";

// What a realm owns. Every text and image of it carries `secret`, which no request of the other
// realm ever sends, so finding it in an answer means the answer read the realm's rows.
struct Realm {
    std::string realm, secret;
    std::string textWl, facialWl, protectedWl;
    std::string textEntry, facialEntry, protectedEntry;
};

inline std::string insertRealmWatchlist(const std::string& realm, const std::string& secret,
                                        const std::string& kind, std::int64_t type, int protectedFlag) {
    return sql_exec(
        "INSERT INTO \"watchlist\" (watchlist_type_id, realm_id, name, description, threshold, action, "
        "protected, "
        "ttl_days) VALUES (" +
        std::to_string(type) + ", " + sql_literal(realm) + ", " + sql_literal(secret + "-name-" + kind) +
        ", " + sql_literal(secret + "-descr-" + kind) + ", 0.7, " + sql_literal(secret + "-action-" + kind) +
        ", " + std::to_string(protectedFlag) + ", 0) RETURNING watchlist_id");
}

inline std::string insertRealmEntry(const std::string& wl, const std::string& secret, const std::string& kind,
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

inline Realm makeRealm(const std::string& tag, std::int64_t type) {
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
inline std::string snapshot(const Realm& r, std::int64_t type) {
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

inline std::string multipart(const std::vector<std::pair<std::string, std::string>>& fields, bool withImage) {
    std::vector<MultipartPart> parts;
    for (const auto& [name, value] : fields) parts.push_back({name, value, "", ""});
    if (withImage) parts.push_back({"file", std::string("\x89PNG-not-really-A", 17), "a.png", "image/png"});
    return multipart_body(kBoundary, parts);
}

// The table: every route of the router, with B's ids in each place a request can carry one.
inline std::vector<Probe> probes(const Realm& a, const Realm& b, std::int64_t type) {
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

inline std::string sessionFor(const std::string& realm, const std::string& roleId) {
    const std::string sid = uniqueId("isolation-sid");
    redis_set("SESSION:" + sid,
              R"({"realm":")" + realm + R"(","status":"LoggedIn","roleid":")" + roleId + R"("})");
    return sid;
}

struct Login {
    const char* name;
    Headers headers;
};

// One realm pair with its rows in the database, the table aimed from A at B, A's admin and the
// ways A logs in.
struct Matrix {
    std::int64_t type = 0;
    Realm a, b;
    Caller aAdmin;
    std::vector<Probe> table;
    std::vector<Login> logins;
};

// A type of its own, so B's watchlists and miss action are the only realm rows naming it besides
// whatever A's probes create. Matrices that are to answer alike share one.
inline std::int64_t makeMatrixType() {
    const std::int64_t type =
        900000 + static_cast<std::int64_t>(std::hash<std::string>{}(uniqueId("type")) % 99999);
    sql_exec(
        "INSERT INTO \"watchlist_type\" (watchlist_type_id, name, description, entries_mime_type) VALUES (" +
        std::to_string(type) + ", 'isolation', 'shared type', 'image/png') ON CONFLICT DO NOTHING");
    return type;
}

inline Matrix makeMatrix(std::int64_t type) {
    Matrix m;
    m.type = type;
    m.a = makeRealm("a", type);
    m.b = makeRealm("b", type);
    m.table = probes(m.a, m.b, type);
    m.aAdmin = ServiceSuite::caller(m.a.realm, 3);
    const std::string aSession = sessionFor(m.a.realm, m.aAdmin.role);
    m.logins = {
        {"login header", ServiceSuite::headerLogin(m.aAdmin)},
        {"session cookie", {{"Cookie", "PHPSESSID=" + aSession}}},
        // The cookie decides the realm; a login header naming B beside it changes nothing.
        {"session cookie beside a login header naming B",
         {{"Cookie", "PHPSESSID=" + aSession}, {"X-session", kLoginHeader}, {"X-realmid", m.b.realm}}},
    };
    return m;
}

struct MatrixAnswer {
    std::string where;  // login, method and target
    int status = 0;
    std::string body;
};

// Sends the whole table in every login to the service on `port`, in order, and checks what
// isolation demands of each answer and of B's rows afterwards. Returns the answers.
inline std::vector<MatrixAnswer> runMatrix(int port, const Matrix& m) {
    const std::string before = snapshot(m.b, m.type);
    std::vector<MatrixAnswer> answers;
    for (const auto& login : m.logins) {
        int answered2xx = 0;
        for (const auto& pr : m.table) {
            Headers h = login.headers;
            if (!pr.body.empty())
                h.push_back({"Content-Type", pr.contentType.empty() ? "application/json" : pr.contentType});
            auto r = http_request(port, pr.method, pr.target, h, pr.body);
            const std::string where = std::string(login.name) + ": " + pr.method + " " + pr.target;
            EXPECT_EQ(r.body.find(m.b.secret), std::string::npos)
                << where << " answered B's data: " << r.body;
            if (r.status >= 200 && r.status < 300) {
                ++answered2xx;
                EXPECT_FALSE(pr.mustRefuse) << where << " answered " << r.status << ": " << r.body;
                EXPECT_EQ(r.body.find(m.b.realm), std::string::npos)
                    << where << " names B's realm: " << r.body;
            }
            answers.push_back({where, r.status, std::move(r.body)});
        }
        // The login worked: A's own routes answered (health, lists, A's miss action...).
        EXPECT_GT(answered2xx, 0) << login.name;
    }
    EXPECT_EQ(snapshot(m.b, m.type), before);

    // A's own data stays reachable to A: the refusals above were about B, not a broken login.
    auto own = http_request(port, "GET", "/api/watchlist/entry/" + m.a.textWl + "/" + m.a.textEntry,
                            ServiceSuite::headerLogin(m.aAdmin));
    EXPECT_EQ(own.status, 200) << own.body;
    EXPECT_NE(own.body.find(m.a.secret), std::string::npos) << own.body;
    answers.push_back({"A's own entry", own.status, std::move(own.body)});
    return answers;
}

}  // namespace brimvale::test
