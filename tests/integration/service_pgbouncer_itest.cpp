// The service behind PgBouncer in transaction pooling mode, as the README describes it: a pool of
// two server connections shared by more client connections than that, the startup options ignored
// and the session settings on the role. Every route must answer through it as it does straight to
// PostgreSQL, and a mixed load must keep every transaction on one server connection and store
// every write it acknowledged.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "integration/isolation_matrix.hpp"

namespace brimvale::test {
namespace {

constexpr char kPgBouncer[] = "/usr/sbin/pgbouncer";
constexpr int kServerConnections = 2;
constexpr char kStatsUser[] = "bouncer_stats";

[[noreturn]] void fixtureFailure(const std::string& what) {
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
}

// PgBouncer's console, as a user that may only read its SHOW lists.
class Console {
public:
    Console(int port, const std::string& password) {
        const std::string conninfo = "host=127.0.0.1 port=" + std::to_string(port) + " user=" + kStatsUser +
                                     " password=" + password + " dbname=pgbouncer connect_timeout=5";
        conn_.reset(PQconnectdb(conninfo.c_str()));
        if (PQstatus(conn_.get()) != CONNECTION_OK)
            fixtureFailure("PgBouncer console: " + std::string(PQerrorMessage(conn_.get())));
    }

    // The rows of a SHOW command, each as column name to text.
    std::vector<std::map<std::string, std::string>> show(const std::string& what) {
        std::unique_ptr<PGresult, decltype(&PQclear)> res(PQexec(conn_.get(), ("SHOW " + what).c_str()),
                                                          &PQclear);
        if (PQresultStatus(res.get()) != PGRES_TUPLES_OK)
            fixtureFailure("SHOW " + what + ": " + PQerrorMessage(conn_.get()));
        std::vector<std::map<std::string, std::string>> rows;
        for (int r = 0; r < PQntuples(res.get()); ++r) {
            auto& row = rows.emplace_back();
            for (int c = 0; c < PQnfields(res.get()); ++c)
                row[PQfname(res.get(), c)] = PQgetvalue(res.get(), r, c);
        }
        return rows;
    }

    // How many of the rows of SHOW CLIENTS or SHOW SERVERS belong to the service's database.
    int count(const std::string& what) {
        int n = 0;
        for (const auto& row : show(what)) n += row.at("database") == services().pg_database;
        return n;
    }

private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> conn_{nullptr, &PQfinish};
};

std::string random_text(std::size_t n) {
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += alphabet[rd() % (sizeof alphabet - 1)];
    return out;
}

// PgBouncer in front of the test cluster, with a private directory for its configuration. It
// refuses to run as root, so as root it is told to become the cluster's owner.
class Bouncer {
public:
    Bouncer() {
        const Services& s = services();
        stats_password_ = random_text(24);
        std::string dir = "/tmp/brimvale-bouncer.XXXXXX";
        if (::mkdtemp(dir.data()) == nullptr) fixtureFailure("mkdtemp failed");
        dir_ = dir;
        const passwd* pg = ::getpwnam("postgres");
        const bool as_root = ::geteuid() == 0;
        if (as_root && pg == nullptr) fixtureFailure("no postgres user to run PgBouncer as");
        // The password file holds the service's password in clear, as SCRAM towards the server
        // needs it: only its owner may read it.
        write("userlist.txt", "\"" + s.pg_user + "\" \"" + s.pg_password + "\"\n\"" + kStatsUser + "\" \"" +
                                  stats_password_ + "\"\n");
        for (int attempt = 0; attempt < 5; ++attempt) {
            port_ = free_port();
            write("pgbouncer.ini", config());
            if (as_root) {
                for (const char* f : {"", "/userlist.txt", "/pgbouncer.ini"})
                    if (::chown((dir_ + f).c_str(), pg->pw_uid, pg->pw_gid) != 0)
                        fixtureFailure("chown " + dir_ + f + " failed");
            }
            std::vector<std::string> args;
            if (as_root) args = {"-u", "postgres"};
            args.push_back(dir_ + "/pgbouncer.ini");
            proc_ = std::make_unique<ServiceProcess>(kPgBouncer, args, std::map<std::string, std::string>{});
            if (proc_->wait_ready(port_, 10s)) return;
            // Another process may have taken the port between the probe and the bind.
            proc_->stop(SIGTERM);
        }
        fixtureFailure("PgBouncer did not start: " + proc_->err());
    }
    Bouncer(const Bouncer&) = delete;
    Bouncer& operator=(const Bouncer&) = delete;
    ~Bouncer() {
        if (proc_ && proc_->running()) proc_->stop(SIGTERM);
        proc_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    int port() const { return port_; }
    Console console() const { return Console(port_, stats_password_); }
    std::string log() const { return proc_->err(); }

private:
    // Transaction pooling over a pool smaller than the service's share of connections. The
    // service's startup options are refused unless ignored; its settings come from its role.
    std::string config() const {
        const Services& s = services();
        return fmt::format(R"([databases]
{db} = host=127.0.0.1 port={pg_port} dbname={db}

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = {port}
unix_socket_dir =
auth_type = scram-sha-256
auth_file = {dir}/userlist.txt
stats_users = {stats}
pool_mode = transaction
default_pool_size = {pool}
reserve_pool_size = 0
max_client_conn = 100
ignore_startup_parameters = options
)",
                           fmt::arg("db", s.pg_database), fmt::arg("pg_port", s.pg_port),
                           fmt::arg("port", port_), fmt::arg("dir", dir_), fmt::arg("stats", kStatsUser),
                           fmt::arg("pool", kServerConnections));
    }
    void write(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    std::string dir_;
    std::string stats_password_;
    int port_ = 0;
    std::unique_ptr<ServiceProcess> proc_;
};

// Session settings of the service's role, which PgBouncer's server connections start with since
// the service's own startup options do not get through it; and a database default date style that
// the service cannot parse, so that only those settings stand between it and failure.
struct RoleSettings {
    RoleSettings() {
        const Services& s = services();
        sql_exec("ALTER DATABASE " + s.pg_database + " SET DateStyle = 'SQL, DMY'");
        sql_exec("ALTER ROLE " + s.pg_user + " SET DateStyle = 'ISO, MDY'");
        sql_exec("ALTER ROLE " + s.pg_user + " SET extra_float_digits = 2");
    }
    ~RoleSettings() {
        const Services& s = services();
        sql_exec("ALTER ROLE " + s.pg_user + " RESET extra_float_digits");
        sql_exec("ALTER ROLE " + s.pg_user + " RESET DateStyle");
        sql_exec("ALTER DATABASE " + s.pg_database + " RESET DateStyle");
    }
};

class BehindPgBouncer : public ServiceSuite {
public:
    static void SetUpTestSuite() {
        ServiceSuite::SetUpTestSuite();
        settings_ = std::make_unique<RoleSettings>();
        bouncer_ = std::make_unique<Bouncer>();
        bouncedPort_ = free_port();
        auto env = service_env(bouncedPort_);
        env["DUNMERE_DB_SERVICE_HOST"] = "127.0.0.1";
        env["DUNMERE_DB_SERVICE_PORT"] = std::to_string(bouncer_->port());
        // Four connections a worker, each worker alone already more than PgBouncer's servers.
        env["DUNMERE_DB_MAX_CONNS"] = "8";
        env["DUNMERE_WORKER_THREADS"] = "2";
        bounced_ = std::make_unique<ServiceProcess>(env);
        ASSERT_TRUE(bounced_->wait_ready(bouncedPort_)) << bounced_->err() << bouncer_->log();
    }
    static void TearDownTestSuite() {
        if (bounced_) {
            EXPECT_EQ(bounced_->stop(SIGINT), 0) << bounced_->err();
        }
        bounced_.reset();
        if (::testing::Test::HasFailure() && bouncer_)
            std::cerr << "---- PgBouncer ----\n" << bouncer_->log();
        bouncer_.reset();
        settings_.reset();
        ServiceSuite::TearDownTestSuite();
    }

protected:
    static inline std::unique_ptr<RoleSettings> settings_;
    static inline std::unique_ptr<Bouncer> bouncer_;
    static inline std::unique_ptr<ServiceProcess> bounced_;
    static inline int bouncedPort_ = 0;
};

// ---- comparing two runs of the matrix ----------------------------------------------------------

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::optional<std::string> fromBase64(std::string_view text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() < 8 || text.size() % 4 != 0) return std::nullopt;
    std::string out;
    unsigned bits = 0, value = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '=') {
            if (i + 2 < text.size()) return std::nullopt;
            break;
        }
        const auto digit = alphabet.find(text[i]);
        if (digit == std::string::npos) return std::nullopt;
        value = (value << 6) | static_cast<unsigned>(digit);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xff));
        }
    }
    return out;
}

// What of an answer depends on the run rather than on the path to the database: each realm's ids
// and secrets (written as names), ids the probes had generated, the times of writes and the order
// of rows in lists. Images travel in JSON as base64 of bytes that hold the secret: they are
// compared decoded.
class Normaliser {
public:
    explicit Normaliser(const Matrix& m) {
        tokens_ = {
            {m.a.realm, "{A}"},
            {m.b.realm, "{B}"},
            {m.a.secret, "{A secret}"},
            {m.b.secret, "{B secret}"},
            {m.aAdmin.role, "{A role}"},
            {m.a.textWl, "{A text}"},
            {m.a.facialWl, "{A facial}"},
            {m.a.protectedWl, "{A protected}"},
            {m.b.textWl, "{B text}"},
            {m.b.facialWl, "{B facial}"},
            {m.b.protectedWl, "{B protected}"},
            {m.a.textEntry, "{A text entry}"},
            {m.a.facialEntry, "{A facial entry}"},
            {m.a.protectedEntry, "{A protected entry}"},
            {m.b.textEntry, "{B text entry}"},
            {m.b.facialEntry, "{B facial entry}"},
            {m.b.protectedEntry, "{B protected entry}"},
        };
        // Longer first: no token is then replaced inside a longer one.
        std::sort(tokens_.begin(), tokens_.end(),
                  [](const auto& x, const auto& y) { return x.first.size() > y.first.size(); });
    }

    std::string operator()(const std::string& body) const {
        boost::system::error_code ec;
        boost::json::value v = boost::json::parse(body, ec);
        if (ec) return names(body);
        walk(v);
        return boost::json::serialize(v);
    }

private:
    static bool recent(std::int64_t unixSeconds) {
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return unixSeconds > now - 600 && unixSeconds <= now + 5;
    }
    std::string names(std::string text) const {
        for (const auto& [token, name] : tokens_) text = replaceAll(std::move(text), token, name);
        return generatedIdsNamed(std::move(text));
    }
    // The server's UUIDs, 8-4-4-4-12 lowercase hex digits.
    static std::string generatedIdsNamed(std::string text) {
        constexpr std::string_view shape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
        auto fits = [&](std::size_t at) {
            for (std::size_t i = 0; i < shape.size(); ++i) {
                const char c = text[at + i];
                const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                if (shape[i] == '-' ? c != '-' : !hex) return false;
            }
            return true;
        };
        const std::string name = "{generated id}";
        for (std::size_t at = 0; at + shape.size() <= text.size(); ++at)
            if (fits(at)) text.replace(at, shape.size(), name);
        return text;
    }
    void walk(boost::json::value& v) const {
        if (v.is_object()) {
            for (auto& [key, member] : v.as_object()) {
                // A write's time, made during the test; the zero time of an answer that carries
                // none, or a time read wrongly, stays as it is.
                if (key == "updated_at" && member.is_int64() && recent(member.as_int64()))
                    member = "{recent time}";
                else
                    walk(member);
            }
        } else if (v.is_array()) {
            auto& items = v.as_array();
            for (auto& item : items) walk(item);
            // Lists of records come in the order the server reads the rows, which two runs need
            // not share; the images of an entry keep theirs.
            if (std::all_of(items.begin(), items.end(), [](const auto& item) { return item.is_object(); }))
                std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) {
                    return boost::json::serialize(x) < boost::json::serialize(y);
                });
        } else if (v.is_string()) {
            const std::string text(v.as_string());
            auto bytes = fromBase64(text);
            if (bytes && names(*bytes) != *bytes)
                v = "base64 of " + names(*bytes);
            else
                v = names(text);
        }
    }

    std::vector<std::pair<std::string, std::string>> tokens_;
};

TEST_F(BehindPgBouncer, EveryRouteAnswersAsItDoesDirectly) {
    // The session settings really come from the role here: the database's own default is a date
    // style the service cannot read.
    EXPECT_EQ(sql_exec("SHOW DateStyle"), "SQL, DMY");

    // Two realm pairs alike, one run straight to PostgreSQL, one through PgBouncer.
    const std::int64_t type = makeMatrixType();
    const Matrix direct = makeMatrix(type);
    const Matrix bounced = makeMatrix(type);
    const auto directAnswers = runMatrix(port(), direct);
    const auto bouncedAnswers = runMatrix(bouncedPort_, bounced);
    ASSERT_EQ(directAnswers.size(), bouncedAnswers.size());

    const Normaliser directNames(direct), bouncedNames(bounced);
    std::map<int, int> byStatus;
    for (std::size_t i = 0; i < directAnswers.size(); ++i) {
        const MatrixAnswer& d = directAnswers[i];
        const MatrixAnswer& b = bouncedAnswers[i];
        ++byStatus[b.status];
        EXPECT_EQ(b.status, d.status)
            << b.where << "\n  direct: " << d.body << "\n  through PgBouncer: " << b.body;
        EXPECT_EQ(bouncedNames(b.body), directNames(d.body)) << b.where;
    }
    // The runs did reach the database: reads and writes answered with data, not only refusals.
    EXPECT_GT(byStatus[200], 20);
    std::string statuses;
    for (const auto& [status, n] : byStatus)
        statuses += " " + std::to_string(status) + ": " + std::to_string(n);
    std::cout << "[figure] through PgBouncer: " << bouncedAnswers.size()
              << " matrix answers as direct, by status" << statuses << "\n";
}

// ---- mixed load ---------------------------------------------------------------------------------

struct Written {
    std::string id, description;
    std::vector<std::string> images;  // a text entry: its text alone
};

// What the load's clients saw: every answer that was not 200, and every write acknowledged.
struct LoadResults {
    std::mutex mutex;
    int requests = 0;
    std::vector<std::string> failures;
    std::vector<Written> texts, facials;

    void answered(const std::string& what, const std::expected<HttpResponse, std::string>& r) {
        std::lock_guard lock(mutex);
        ++requests;
        if (!r)
            failures.push_back(what + ": " + r.error());
        else if (r->status != 200)
            failures.push_back(what + ": " + std::to_string(r->status) + " " + r->body.substr(0, 400));
    }
};

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xf];
    }
    return out;
}

std::string entryId(const HttpResponse& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("data")) return "";
    const auto* id = v.at("data").as_object().if_contains("watchlist_entry_id");
    return id != nullptr && id->is_string() ? std::string(id->as_string()) : "";
}

TEST_F(BehindPgBouncer, MixedLoadSharesTwoServerConnectionsAndStoresEveryAcknowledgedWrite) {
    const auto duration = 3s;
    const Caller owner = caller(uniqueId("realm-load"), 3);
    const Headers login = headerLogin(owner);
    const std::string textWl = insertWatchlist(owner.realm, "load-text");
    const std::string facialWl = insertWatchlist(owner.realm, "load-facial");
    const std::string p = "/api/watchlist";
    const std::string boundary = "----bouncer-load-7Qx";

    auto action = http_request(bouncedPort_, "PUT", p + "/miss/action/1", login, R"({"action":"load-miss"})");
    ASSERT_EQ(action.status, 200) << action.body;

    StatementLog log;
    LoadResults results;
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    // Text entries: each created, then read back by its key.
    for (int k = 0; k < 3; ++k) {
        clients.emplace_back([&, k] {
            Headers h = login;
            h.push_back({"Content-Type", "application/json"});
            for (int n = 0; !stop; ++n) {
                Written w{
                    "", uniqueId("text-c" + std::to_string(k) + "-n" + std::to_string(n)), {random_text(40)}};
                auto made = try_http_request(
                    bouncedPort_, "POST", p + "/entry/" + textWl, h,
                    R"({"description":")" + w.description + R"(","entry":")" + w.images[0] + R"("})");
                results.answered("text create", made);
                if (!made || made->status != 200) continue;
                w.id = entryId(*made);
                auto read = try_http_request(bouncedPort_, "GET", p + "/entry/" + textWl + "/" + w.id, login);
                results.answered("text read " + w.id, read);
                if (read && read->status == 200 && read->body.find(w.description) == std::string::npos) {
                    std::lock_guard lock(results.mutex);
                    results.failures.push_back("text read " + w.id + " lacks its description: " + read->body);
                }
                std::lock_guard lock(results.mutex);
                results.texts.push_back(std::move(w));
            }
        });
    }
    // Facial entries of two images each, the second read back as uploaded.
    for (int k = 0; k < 2; ++k) {
        clients.emplace_back([&, k] {
            Headers h = login;
            h.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
            for (int n = 0; !stop; ++n) {
                Written w{"",
                          uniqueId("facial-c" + std::to_string(k) + "-n" + std::to_string(n)),
                          {"\x89PNG" + random_text(6000), "\x89PNG" + random_text(9000)}};
                auto made =
                    try_http_request(bouncedPort_, "POST", p + "/facial/entry/" + facialWl, h,
                                     multipart_body(boundary, {{"description", w.description, "", ""},
                                                               {"file", w.images[0], "a.png", "image/png"},
                                                               {"file", w.images[1], "b.png", "image/png"}}));
                results.answered("facial create", made);
                if (!made || made->status != 200) continue;
                w.id = entryId(*made);
                auto image = try_http_request(bouncedPort_, "GET",
                                              p + "/facial/entry/" + facialWl + "/" + w.id + "/1", login);
                results.answered("facial image " + w.id, image);
                if (image && image->status == 200 && image->body != w.images[1]) {
                    std::lock_guard lock(results.mutex);
                    results.failures.push_back("facial image " + w.id + " is not the one uploaded");
                }
                std::lock_guard lock(results.mutex);
                results.facials.push_back(std::move(w));
            }
        });
    }
    // Reads over the other routes, lists and the poll among them.
    clients.emplace_back([&] {
        const std::vector<std::string> targets = {p + "/entry/" + textWl,     p + "/facial/entry/" + facialWl,
                                                  p + "/watchlist",           p + "/updates?ts=0",
                                                  p + "/watchlist/" + textWl, p + "/types",
                                                  p + "/miss/action/1",       p + "/health"};
        for (std::size_t n = 0; !stop; ++n) {
            const std::string& target = targets[n % targets.size()];
            results.answered("read " + target, try_http_request(bouncedPort_, "GET", target, login));
        }
    });

    // Meanwhile PgBouncer's own count of the connections on each side.
    int maxClients = 0, maxServers = 0, maxWaiting = 0;
    std::string watcherError;
    std::thread watcher([&] {
        try {
            Console console = bouncer_->console();
            while (!stop) {
                maxClients = std::max(maxClients, console.count("CLIENTS"));
                maxServers = std::max(maxServers, console.count("SERVERS"));
                for (const auto& pool : console.show("POOLS"))
                    if (pool.at("database") == services().pg_database)
                        maxWaiting = std::max(maxWaiting, std::stoi(pool.at("cl_waiting")));
                std::this_thread::sleep_for(20ms);
            }
        } catch (const std::exception& e) {
            watcherError = e.what();
        }
    });

    std::this_thread::sleep_for(duration);
    stop = true;
    for (auto& t : clients) t.join();
    watcher.join();
    ASSERT_EQ(watcherError, "");

    std::string failed;
    for (std::size_t i = 0; i < results.failures.size() && i < 5; ++i) failed += "\n  " + results.failures[i];
    EXPECT_TRUE(results.failures.empty())
        << results.failures.size() << " of " << results.requests << " requests failed, among them:" << failed;
    ASSERT_FALSE(results.texts.empty());
    ASSERT_FALSE(results.facials.empty());

    // More client connections than server connections, so these were shared; and no more
    // server connections than the pool holds.
    EXPECT_LE(maxServers, kServerConnections);
    EXPECT_GT(maxClients, kServerConnections);

    // Every transaction ran on one server connection from BEGIN to its end: a transaction whose
    // later statements went to another would show there as an end without a start, or as a
    // second start on the first.
    std::map<long, bool> open;
    std::set<long> backends;
    int transactions = 0;
    for (const auto& s : log.entries()) {
        backends.insert(s.pid);
        if (s.text == "BEGIN READ WRITE") {
            EXPECT_FALSE(open[s.pid]) << "backend " << s.pid << " began a transaction inside another";
            open[s.pid] = true;
            ++transactions;
        } else if (s.text == "COMMIT" || s.text == "ROLLBACK") {
            EXPECT_TRUE(open[s.pid]) << "backend " << s.pid << " ended a transaction it never began";
            open[s.pid] = false;
        }
    }
    for (const auto& [pid, inside] : open)
        EXPECT_FALSE(inside) << "backend " << pid << " left a transaction open";
    EXPECT_GE(transactions, static_cast<int>(results.texts.size() + results.facials.size()));
    EXPECT_LE(backends.size(), static_cast<std::size_t>(kServerConnections));

    // Every acknowledged write is stored as it was sent, and nothing else is.
    std::map<std::string, Written> stored;
    for (const auto& row :
         sql_rows("SELECT watchlist_entry_id, description, convert_from(entry[1], 'UTF8') FROM "
                  "\"watchlist_entries\" WHERE watchlist_id = " +
                  sql_literal(textWl)))
        stored[row[0]] = Written{row[0], row[1], {row[2]}};
    EXPECT_EQ(stored.size(), results.texts.size());
    for (const auto& w : results.texts) {
        auto it = stored.find(w.id);
        ASSERT_NE(it, stored.end()) << "acknowledged text entry lost: " << w.description;
        EXPECT_EQ(it->second.description, w.description);
        EXPECT_EQ(it->second.images, w.images) << w.description;
    }
    stored.clear();
    for (const auto& row :
         sql_rows("SELECT watchlist_entry_id, description, array_length(entry, 1), "
                  "encode(entry[1], 'hex'), encode(entry[2], 'hex') FROM \"watchlist_entries\" "
                  "WHERE watchlist_id = " +
                  sql_literal(facialWl))) {
        EXPECT_EQ(row[2], "2") << row[1];
        stored[row[0]] = Written{row[0], row[1], {row[3], row[4]}};
    }
    EXPECT_EQ(stored.size(), results.facials.size());
    for (const auto& w : results.facials) {
        auto it = stored.find(w.id);
        ASSERT_NE(it, stored.end()) << "acknowledged facial entry lost: " << w.description;
        EXPECT_EQ(it->second.description, w.description);
        EXPECT_EQ(it->second.images, (std::vector<std::string>{toHex(w.images[0]), toHex(w.images[1])}))
            << w.description;
    }

    std::cout << "[figure] through PgBouncer: " << results.requests << " requests in " << duration.count()
              << " s, " << results.texts.size() << " text and " << results.facials.size()
              << " facial entries stored, " << transactions << " transactions on " << backends.size()
              << " server connections; at most " << maxClients << " client connections, " << maxServers
              << " server connections, " << maxWaiting << " clients waiting\n";
}

}  // namespace
}  // namespace brimvale::test
