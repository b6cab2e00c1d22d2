// Answers larger than what the server keeps before it starts sending: the lists and the updates
// poll go out in chunks (a body ending with the connection for HTTP/1.0) with exactly the bytes a
// whole answer would have, and an answer that fails after its first byte leaves its body
// unfinished and the connection closed, with the failure in the access log.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "integration/service_fixture.hpp"

namespace brimvale::test {
namespace {

// 2021-02-03 04:05:06 UTC, the update time of every row made here.
constexpr std::int64_t kUpdated = 1612325106;
constexpr const char* kUpdatedSql = "'2021-02-03 04:05:06'";
// What the service keeps of an answer before it starts sending it: 1 MiB when its answer memory
// has room for that, else 64 KiB.
constexpr std::size_t kKeptAnswer = 1 << 20;

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out.push_back(kAlphabet[(v >> s) & 63]);
    }
    if (const std::size_t left = bytes.size() - i; left > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(left == 2 ? kAlphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

std::string envelope(const std::string& items) {
    return R"({"code":200,"data":[)" + items + R"(],"error":""})";
}

// The text of entry g, about 100 bytes.
std::string entryText(int g) { return std::string(100, 'x') + std::to_string(g); }

// `count` text entries made by the server itself, entry g with the id and watchlist the SQL
// expressions give for it.
void insertTextEntries(const std::string& idSql, const std::string& wlSql, int count) {
    sql_exec(
        "INSERT INTO \"watchlist_entries\" (watchlist_entry_id, watchlist_id, description, entry, "
        "updated_at) "
        "SELECT " +
        idSql + ", " + wlSql + ", 'd' || g, ARRAY[convert_to(repeat('x', 100) || g, 'UTF8')], " +
        kUpdatedSql + " FROM generate_series(1, " + std::to_string(count) + ") g");
}

// The items of an answer's data array in the order they came, by `key`: the test builds the
// expected bytes in that order (the database chooses it), so a missing, doubled or altered item
// shows as a difference in the bytes.
std::vector<std::string> order(const std::string& body, std::string_view key) {
    std::vector<std::string> ids;
    auto doc = boost::json::parse(body);
    for (const auto& item : doc.as_object().at("data").as_array())
        ids.emplace_back(item.as_object().at(key).as_string());
    return ids;
}

class Streaming : public ServiceSuite {};

// A service whose answer memory has no room to keep a list of more than 64 KiB: its lists go out
// in chunks from their first 64 KiB on.
struct TightService {
    explicit TightService(const std::map<std::string, std::string>& extra = {}) : port(free_port()) {
        auto env = service_env(port);
        env["DUNMERE_ANSWER_MEMORY_MIB"] = "1";
        for (const auto& [k, v] : extra) env[k] = v;
        proc = std::make_unique<ServiceProcess>(env);
        EXPECT_TRUE(proc->wait_ready(port)) << proc->err();
    }
    ~TightService() { EXPECT_EQ(proc->stop(SIGINT), 0) << proc->err(); }
    int port;
    std::unique_ptr<ServiceProcess> proc;
};

TEST_F(Streaming, LargeListsGoOutInChunksWithTheBytesOfAWholeAnswer) {
    const std::string realm = uniqueId("stream-realm");
    const Caller reader = caller(realm, 1);
    // A text watchlist beyond what is kept, one within it but beyond 64 KiB, and a small one.
    const std::string large = insertWatchlist(realm, "large");
    const std::string medium = insertWatchlist(realm, "medium");
    const std::string small = insertWatchlist(realm, "small");
    insertTextEntries(sql_literal(large + "-e") + " || g", sql_literal(large), 6000);
    insertTextEntries(sql_literal(medium + "-e") + " || g", sql_literal(medium), 1000);
    insertTextEntries(sql_literal(small + "-e") + " || g", sql_literal(small), 20);
    // A facial watchlist whose headers alone exceed the kept part.
    const std::string faces = insertWatchlist(realm, "faces", 0, 0, 2);
    sql_exec(
        "INSERT INTO \"watchlist_entries\" (watchlist_entry_id, watchlist_id, description, entry, "
        "updated_at) "
        "SELECT " +
        sql_literal(faces + "-e") + " || g, " + sql_literal(faces) +
        ", 'd' || g, ARRAY['\\x01'::bytea, '\\x02'::bytea], " + kUpdatedSql +
        " FROM generate_series(1, 4000) g");

    auto textEntry = [](const std::string& wl) {
        return [wl](const std::string& id) {
            const std::string g = id.substr(wl.size() + 2);
            return R"({"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + wl +
                   R"(","description":"d)" + g + R"(","entry":")" + entryText(std::stoi(g)) +
                   R"(","updated_at":)" + std::to_string(kUpdated) + "}";
        };
    };
    auto header = [&](const std::string& id) {
        const std::string g = id.substr(faces.size() + 2);
        const std::string link = "/api/watchlist/facial/entry/" + faces + "/" + id + "/";
        return R"({"watchlist_entry_id":")" + id + R"(","watchlist_id":")" + faces + R"(","description":"d)" +
               g + R"(","links":[")" + link + R"(0",")" + link + R"(1"],"updated_at":)" +
               std::to_string(kUpdated) + "}";
    };
    struct Case {
        std::string name;
        std::string target;
        std::size_t items;
        std::function<std::string(const std::string&)> item;
        bool chunked, chunkedWhenTight;
    };
    const std::vector<Case> cases = {
        {"text entries", "/api/watchlist/entry/" + large + "?state=all", 6000, textEntry(large), true, true},
        {"entry headers", "/api/watchlist/facial/entry/" + faces + "?state=all", 4000, header, true, true},
        {"a list kept whole", "/api/watchlist/entry/" + medium + "?state=all", 1000, textEntry(medium), false,
         true},
        {"a small list", "/api/watchlist/entry/" + small + "?state=all", 20, textEntry(small), false, false},
    };
    TightService tight;
    for (const Case& c : cases) {
        for (const bool isTight : {false, true}) {
            SCOPED_TRACE(c.name + (isTight ? ", tight answer memory" : ""));
            auto r = http_request(isTight ? tight.port : port(), "GET", c.target, headerLogin(reader));
            ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
            const bool chunked = isTight ? c.chunkedWhenTight : c.chunked;
            EXPECT_EQ(r.header("Transfer-Encoding"), chunked ? "chunked" : "");
            EXPECT_EQ(r.header("Content-Length").empty(), chunked);
            EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
            EXPECT_EQ(r.body.size() > (isTight ? 64u * 1024 : kKeptAnswer), chunked) << r.body.size();
            const auto ids = order(r.body, "watchlist_entry_id");
            ASSERT_EQ(ids.size(), c.items);
            std::string items;
            for (const auto& id : ids) items += std::string(items.empty() ? "" : ",") + c.item(id);
            EXPECT_EQ(r.body, envelope(items));
        }
    }

    // The realm's watchlist list, made large by many watchlists of their own.
    sql_exec(
        "INSERT INTO \"watchlist\" (watchlist_id, watchlist_type_id, realm_id, name, description, threshold, "
        "action, protected, ttl_days) SELECT " +
        sql_literal(realm + "-wl") + " || g, 1, " + sql_literal(realm) +
        ", 'n' || g, 'd', 0.7, 'alert', 0, 0 FROM generate_series(1, 6000) g");
    auto all = call("GET", "/api/watchlist/watchlist", reader);
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(all.header("Transfer-Encoding"), "chunked");
    std::string items;
    for (const auto& id : order(all.body, "watchlist_id")) {
        std::string name = id.starts_with(realm + "-wl") ? "n" + id.substr(realm.size() + 3) : "";
        if (id == large) name = "large";
        if (id == small) name = "small";
        if (id == medium) name = "medium";
        if (id == faces) name = "faces";
        const std::string type = id == faces ? "2" : "1";
        items += std::string(items.empty() ? "" : ",") + R"({"watchlist_id":")" + id +
                 R"(","watchlist_type_id":)" + type + R"(,"realm_id":")" + realm + R"(","name":")" + name +
                 R"(","description":"d","threshold":0.7,"action":"alert","entries":null})";
    }
    EXPECT_EQ(all.body, envelope(items));
    EXPECT_EQ(order(all.body, "watchlist_id").size(), 6004u);
}

// The poll's entries arrive interleaved across its watchlists; each watchlist must carry exactly
// its own, in the order they came, whether they were grouped in memory or in a temporary file
// (a service whose answer memory has no room for them in memory).
TEST_F(Streaming, UpdatesPollGroupsInterleavedEntriesUnderTheirWatchlists) {
    const std::string realm = uniqueId("poll-realm");
    const Caller reader = caller(realm, 1);
    std::vector<std::string> wls;
    for (int i = 0; i < 3; ++i) {
        wls.push_back(insertWatchlist(realm, "poll" + std::to_string(i)));
        sql_exec("UPDATE \"watchlist\" SET updated_at = " + std::string(kUpdatedSql) +
                 " WHERE watchlist_id = " + sql_literal(wls.back()));
    }
    // Entry g belongs to watchlist g % 3: rows of the three alternate in the table.
    const std::string wlOf = "(ARRAY[" + sql_literal(wls[0]) + "," + sql_literal(wls[1]) + "," +
                             sql_literal(wls[2]) + "])[g % 3 + 1]";
    insertTextEntries(sql_literal(realm + "-e") + " || g", wlOf, 5400);

    auto expected = [&](const std::string& body) {
        std::string items;
        auto doc = boost::json::parse(body);
        std::size_t entries = 0;
        for (const auto& w : doc.as_object().at("data").as_array()) {
            const std::string id(w.as_object().at("watchlist_id").as_string());
            const auto at = std::find(wls.begin(), wls.end(), id);
            if (at == wls.end()) return std::string("an unknown watchlist ") + id;
            std::string list;
            for (const auto& e : w.as_object().at("entries").as_array()) {
                const std::string eid(e.as_object().at("watchlist_entry_id").as_string());
                const int g = std::stoi(eid.substr(realm.size() + 2));
                if (wls[static_cast<std::size_t>(g % 3)] != id) return "entry " + eid + " under " + id;
                list += std::string(list.empty() ? "" : ",") + R"({"watchlist_entry_id":")" + eid +
                        R"(","watchlist_id":")" + wls[static_cast<std::size_t>(g % 3)] +
                        R"(","description":"d)" + std::to_string(g) + R"(","entry":[")" +
                        base64(entryText(g)) + R"("]})";
                ++entries;
            }
            items += std::string(items.empty() ? "" : ",") + R"({"watchlist_id":")" + id +
                     R"(","watchlist_type_id":1,"name":"poll)" + std::to_string(at - wls.begin()) +
                     R"(","description":"d","threshold":"0.700000","action":"alert","updated_at":)" +
                     std::to_string(kUpdated) + R"(,"ttl_days":"0","entries":[)" + list + "]}";
        }
        if (entries != 5400) return "entries: " + std::to_string(entries);
        return envelope(items);
    };

    const std::string spoolDir = "/tmp/" + uniqueId("brimvale-stream-spool");
    std::filesystem::create_directories(spoolDir);
    auto spooling = std::make_unique<TightService>(std::map<std::string, std::string>{{"TMPDIR", spoolDir}});
    for (int p : {port(), spooling->port}) {
        SCOPED_TRACE(p == port() ? "grouped in memory" : "grouped in a temporary file");
        auto r = http_request(p, "GET", "/api/watchlist/updates?ts=0", headerLogin(reader));
        ASSERT_EQ(r.status, 200) << r.body.substr(0, 500);
        EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
        EXPECT_EQ(r.body, expected(r.body));
        EXPECT_EQ(order(r.body, "watchlist_id").size(), 3u);
    }
    // The temporary file has no name from the start: nothing is left behind.
    EXPECT_TRUE(std::filesystem::is_empty(spoolDir));
    spooling.reset();
    std::filesystem::remove_all(spoolDir);
}

TEST_F(Streaming, AnHttp10CallerGetsABodyEndedByTheClose) {
    const std::string realm = uniqueId("http10-realm");
    const Caller reader = caller(realm, 1);
    const std::string wl = insertWatchlist(realm, "http10");
    insertTextEntries(sql_literal(wl + "-e") + " || g", sql_literal(wl), 6000);
    std::string head = "GET /api/watchlist/entry/" + wl + "?state=all HTTP/1.0\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headerLogin(reader)) head += k + ": " + v + "\r\n";
    const std::string got = raw_exchange(port(), head + "\r\n", 10s);
    const auto end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << got.substr(0, 300);
    const std::string fields = got.substr(0, end + 2);
    EXPECT_TRUE(fields.starts_with("HTTP/1.0 200 OK\r\n")) << fields;
    EXPECT_EQ(fields.find("Content-Length"), std::string::npos) << fields;
    EXPECT_EQ(fields.find("Transfer-Encoding"), std::string::npos) << fields;
    const std::string body = got.substr(end + 4);
    std::string items;
    for (const auto& id : order(body, "watchlist_entry_id")) {
        const std::string g = id.substr(wl.size() + 2);
        items += std::string(items.empty() ? "" : ",") + R"({"watchlist_entry_id":")" + id +
                 R"(","watchlist_id":")" + wl + R"(","description":"d)" + g + R"(","entry":")" +
                 entryText(std::stoi(g)) + R"(","updated_at":)" + std::to_string(kUpdated) + "}";
    }
    EXPECT_EQ(body, envelope(items));
}

// After a chunked answer the connection serves the next request of the client, pipelined or not.
TEST_F(Streaming, AChunkedAnswerKeepsTheConnectionForTheNextRequest) {
    const std::string realm = uniqueId("keep-realm");
    const Caller reader = caller(realm, 1);
    const std::string wl = insertWatchlist(realm, "keep");
    insertTextEntries(sql_literal(wl + "-e") + " || g", sql_literal(wl), 6000);
    std::string login;
    for (const auto& [k, v] : headerLogin(reader)) login += k + ": " + v + "\r\n";
    const std::string twice =
        "GET /api/watchlist/entry/" + wl + "?state=all HTTP/1.1\r\nHost: t\r\n" + login +
        "\r\nGET /api/watchlist/health?checkid=after HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + login +
        "\r\n";
    const std::string got = raw_exchange(port(), twice, 10s);
    const std::string second = "HTTP/1.1 200 OK\r\n";
    const auto at = got.find(second, 1);
    ASSERT_NE(at, std::string::npos) << "no second answer";
    auto first = parse_http_response(std::string_view(got).substr(0, at));
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(order(first->body, "watchlist_entry_id").size(), 6000u);
    auto next = parse_http_response(std::string_view(got).substr(at));
    ASSERT_TRUE(next) << next.error();
    EXPECT_EQ(next->body, R"({"checkid":"after","error":""})");
}

// A reader that takes its time holds the list's statement mid-way; its backend is ended then.
TEST_F(Streaming, AFailureAfterTheFirstByteLeavesTheBodyUnfinishedAndTheConnectionClosed) {
    const std::string realm = uniqueId("cut-realm");
    const Caller reader = caller(realm, 1);
    const std::string wl = insertWatchlist(realm, "cut");
    // About 25 MB of answer: far more than the socket buffers and the database client hold.
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) SELECT " +
             sql_literal(wl) +
             ", 'd' || g, ARRAY[convert_to(repeat('y', 600) || g, 'UTF8')] FROM generate_series(1, 40000) g");
    const std::string target = "/api/watchlist/entry/" + wl + "?state=all";

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : headerLogin(reader)) request += k + ": " + v + "\r\n";
    request += "\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));

    std::string got;
    char buf[65536];
    auto readSome = [&](int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0) return false;
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
        return true;
    };
    while (got.find("\r\n\r\n") == std::string::npos && readSome(5000)) {
    }
    ASSERT_NE(got.find("Transfer-Encoding: chunked"), std::string::npos) << got.substr(0, 300);

    // The reader stops; the statement waits for the service, which waits for the reader.
    const std::string busy =
        "SELECT pid FROM pg_stat_activity WHERE usename = " + sql_literal(services().pg_user) +
        " AND query LIKE 'SELECT * FROM \"watchlist_entries\"%' AND state = 'active'";
    std::string pid;
    for (int i = 0; i < 100 && pid.empty(); ++i) {
        pid = sql_exec(busy);
        if (pid.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(pid.empty()) << "the list's statement is not running";
    EXPECT_EQ(sql_exec("SELECT pg_terminate_backend(" + pid + ")"), "t");

    // Now everything the service still sends, up to its close.
    while (readSome(15000)) {
    }
    ::close(fd);
    auto parsed = parse_http_response(got);
    ASSERT_FALSE(parsed) << "the cut answer read as a whole one";
    EXPECT_EQ(parsed.error(), "chunked body incomplete");
    const std::string body_start = got.substr(got.find("\r\n\r\n") + 4, 200);
    EXPECT_NE(body_start.find(R"({"code":200,"data":[)"), std::string::npos) << body_start;
    EXPECT_EQ(got.find("\r\n0\r\n\r\n"), std::string::npos);

    // The access line of the request carries the failure.
    std::string line, error;
    for (int i = 0; i < 60 && error.empty(); ++i) {
        std::istringstream out(process().out());
        for (std::string l; std::getline(out, l);) {
            if (l.find("\"" + target + "\"") != std::string::npos) {
                line = l;
                continue;
            }
            if (!line.empty() && error.empty() && l.starts_with("Error #01: ")) error = l;
        }
        if (error.empty()) std::this_thread::sleep_for(50ms);
    }
    std::cout << "access line of the cut answer: " << line << "\n" << error << std::endl;
    EXPECT_NE(line.find("| 200 |"), std::string::npos) << line;
    EXPECT_TRUE(error.starts_with("Error #01: list watchlist entries: ")) << error;
}

}  // namespace
}  // namespace brimvale::test
