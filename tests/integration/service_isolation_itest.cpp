// Realm isolation over every route (the matrix of isolation_matrix.hpp against the service as the
// other suites run it), and entries written while their watchlist is deleted and its id taken.

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "integration/isolation_matrix.hpp"
#include "service/service.hpp"

namespace brimvale::test {
namespace {

class Isolation : public ServiceSuite {};

TEST_F(Isolation, NoRouteReadsOrChangesAnotherRealmsRows) {
    const Matrix m = makeMatrix(makeMatrixType());
    const Realm& a = m.a;
    const Realm& b = m.b;

    // The table covers every route the service registers.
    std::set<std::string> covered;
    for (const auto& pr : m.table) covered.insert(pr.method + " " + pr.pattern);
    config::Config cfg;
    util::Sink devnull(-1);
    util::Logger logger(devnull, util::Level::panic);
    service::Service svc(cfg, config::Globals{}, logger);
    const std::vector<std::string> registered = svc.setHandlers().routes();
    for (const auto& route : registered)
        EXPECT_TRUE(covered.contains(route)) << "route without probes: " << route;
    EXPECT_EQ(covered.size(), std::set<std::string>(registered.begin(), registered.end()).size());

    // The secrets are really there to find: B itself reads them on the same routes.
    const Caller bOwner = caller(b.realm, 3);
    for (const auto& pr : m.table) {
        const bool onlyB = pr.target.find(a.realm) == std::string::npos &&
                           pr.target.find(a.textWl) == std::string::npos &&
                           pr.target.find(a.facialWl) == std::string::npos;
        if (!pr.mustRefuse || pr.method != "GET" || !onlyB) continue;
        auto r = call("GET", pr.target, bOwner);
        EXPECT_EQ(r.status, 200) << "B on " << pr.target << ": " << r.body;
        EXPECT_NE(r.body.find(b.secret), std::string::npos) << "B on " << pr.target << ": " << r.body;
    }

    runMatrix(port(), m);
}

// Entries written while their watchlist is deleted, and a watchlist of the same id made at once
// by another realm: nothing the first realm wrote may be left under the id, or be seen by the new
// owner on any route that reads entries. The schema's foreign key would refuse such entries by
// itself; production schemas may lack it, so the race runs without it and what is tested is the
// service's own locking.
class DeleteRace : public ServiceSuite {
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
