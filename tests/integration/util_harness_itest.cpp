// Checks that the servers started for the integration run answer as the other suites expect,
// and that the harness helpers read them correctly.

#include <arpa/inet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "support/harness.hpp"

namespace brimvale::test {
namespace {

// Runs the harness helpers against the live database, Redis and service binary, and against canned
// HTTP answers, so a failure here points at the harness or its servers before the other suites are
// blamed. Database tests compare what the helpers return with known values and use a separate
// libpq connection as the client whose statements the log must show. HTTP tests pair the client
// with a local socket server that sends fixed bytes and keeps the request it received. Where a
// helper is meant to fail a test, that failure is captured with gtest's own failure-checking
// macro. Connections are closed through this deleter when their owner leaves scope.
struct PgConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
using PgConn = std::unique_ptr<PGconn, PgConnDeleter>;

// What the service does: the service role over TCP with its password.
PgConn connect_as_service_role(const std::string& password) {
    const Services& s = services();
    const char* keys[] = {"host", "port", "user", "password", "dbname", "application_name", nullptr};
    const std::string port = std::to_string(s.pg_port);
    // Keys and values are parallel arrays, and libpq stops at the null key, so an option must be
    // added at the same position in both. The pointers borrow from strings that have to outlive
    // the connect call, which is why the port text has a named variable.
    const char* values[] = {
        s.pg_host.c_str(), port.c_str(), s.pg_user.c_str(), password.c_str(), s.pg_database.c_str(),
        "itest",           nullptr};
    // A failed connect still yields an object that carries the error text, so callers check
    // PQstatus instead of testing for null.
    return PgConn(PQconnectdbParams(keys, values, 0));
}

TEST(HarnessDatabase, SqlRoundTripAndSchemaDefaults) {
    EXPECT_EQ(sql_exec("SELECT 40 + 2"), "42");
    // NULL and an empty result both come back as an empty string, so a caller of sql_exec cannot
    // tell them apart.
    EXPECT_EQ(sql_exec("SELECT NULL"), "");
    EXPECT_EQ(sql_exec("SELECT 1 WHERE false"), "");
    EXPECT_EQ(sql_exec("SELECT " + sql_literal("it's \\ fine")), "it's \\ fine");

    // Keys come back from the server as text; an entry insert that names no updated_at still
    // records a UTC time; threshold rounds to six decimals.
    const std::string wl = sql_exec(
        "INSERT INTO \"watchlist\" (realm_id, name, threshold) VALUES ('harness-realm', 'n', 0.1234567) "
        "RETURNING watchlist_id");
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(wl.size(), 36u) << wl;
    // The C++ literal turns four backslashes into two, and the array parser turns those into one,
    // so the element reads back as \x6869. The time check compares updated_at with the current UTC
    // time and allows five seconds of drift; a local-time default would miss by the zone offset
    // wherever that is not zero.
    const auto rows = sql_rows(
        "INSERT INTO \"watchlist_entries\" (watchlist_id, entry) VALUES (" + sql_literal(wl) +
        ", '{\"\\\\x6869\"}') RETURNING watchlist_entry_id, "
        "abs(extract(epoch FROM updated_at - (now() AT TIME ZONE 'UTC'))) < 5, entry[1], expire_date");
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 4u);
    EXPECT_EQ(rows[0][0].size(), 36u);
    EXPECT_NE(rows[0][0], wl);
    EXPECT_EQ(rows[0][1], "t");
    EXPECT_EQ(rows[0][2], "\\x6869");
    EXPECT_EQ(rows[0][3], "");  // NULL
    // The seventh decimal of 0.1234567 is a 7, so the sixth rounds up from 6 to 7.
    EXPECT_EQ(sql_exec("SELECT threshold FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(wl)),
              "0.123457");

    // One miss action per realm and type; the role table may repeat an attribute.
    sql_exec("INSERT INTO \"watchlist_realm_miss_actions\" VALUES ('harness-realm', 1, 'a', now())");
    // The macro passes only if the block records exactly one non-fatal failure containing the
    // given text. Catching inside the block keeps an exception from leaving it before that check
    // is made.
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                sql_exec(
                    "INSERT INTO \"watchlist_realm_miss_actions\" VALUES ('harness-realm', 1, 'b', now())");
            } catch (const std::exception&) {
            }
        },
        "duplicate key");
    sql_exec(
        "INSERT INTO \"_obj_attr\" VALUES ('harness-role', 'WL_PERM_LEVEL', '3'), "
        "('harness-role', 'WL_PERM_LEVEL', 'x')");
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"_obj_attr\" WHERE obj = 'harness-role'"), "2");

    // The cluster is shared and the realm and role names are fixed, so rows left behind would
    // break a later run: the first miss-action insert would already be a duplicate, and the
    // attribute count would exceed 2.
    sql_exec("DELETE FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl) +
             "; DELETE FROM \"watchlist\" WHERE watchlist_id = " + sql_literal(wl) +
             "; DELETE FROM \"watchlist_realm_miss_actions\" WHERE realm_id = 'harness-realm'"
             "; DELETE FROM \"_obj_attr\" WHERE obj = 'harness-role'");
}

TEST(HarnessDatabase, ServiceRoleNeedsItsPasswordAndOwnsTheTables) {
    // One extra character makes the password wrong while host, role and database stay right, so
    // the refusal can only come from the password check.
    PgConn wrong = connect_as_service_role(services().pg_password + "x");
    EXPECT_NE(PQstatus(wrong.get()), CONNECTION_OK);
    EXPECT_NE(std::string(PQerrorMessage(wrong.get())).find("password authentication failed"),
              std::string::npos)
        << PQerrorMessage(wrong.get());

    // Other suites may add tables of their own to the shared cluster; the five the service uses
    // must belong to its role.
    EXPECT_EQ(sql_exec("SELECT count(*) FROM pg_tables WHERE schemaname = 'public' AND tableowner = " +
                       sql_literal(services().pg_user) +
                       " AND tablename IN ('watchlist', 'watchlist_entries', 'watchlist_type', "
                       "'watchlist_realm_miss_actions', '_obj_attr')"),
              "5");
}

TEST(HarnessDatabase, FailedSqlFailsTheTest) {
    EXPECT_NONFATAL_FAILURE(
        {
            try {
                sql_exec("SELEC 1");
            } catch (const std::exception&) {
            }
        },
        "syntax error");
}

TEST(HarnessStatementLog, SeesWhatAClientSentInOrderWithoutHarnessStatements) {
    // The log is created before the client connects, and the client stays open throughout, so all
    // its statements fall within the observed span.
    StatementLog log;
    PgConn conn = connect_as_service_role(services().pg_password);
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());

    // This goes through the harness's own connection and must be absent from the expected list
    // below.
    sql_exec("SELECT 'from the harness'");
    PQclear(PQexec(conn.get(), "BEGIN READ WRITE"));
    const char* params[] = {"41", "it's"};
    PGresult* r =
        PQexecParams(conn.get(), "SELECT $1::int + 1, $2::text", 2, nullptr, params, nullptr, nullptr, 0);
    ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
    EXPECT_STREQ(PQgetvalue(r, 0, 0), "42");
    PQclear(r);
    // The line breaks, tab and SQL comment check that a statement spanning several log lines is
    // put back together unchanged.
    PQclear(PQexec(conn.get(), "SELECT 1\n  -- second line\n\tFROM \"watchlist_type\""));
    PQclear(PQexec(conn.get(), "COMMIT"));
    // The unknown column makes the server reject this statement, so it must appear among the
    // failed statements and not among the four entries.
    PQclear(PQexecParams(conn.get(), "SELECT no_such_column FROM \"watchlist\"", 0, nullptr, nullptr, nullptr,
                         nullptr, 0));

    const auto seen = log.wait_for("COMMIT");
    const std::vector<std::string> expected{"BEGIN READ WRITE", "SELECT $1::int + 1, $2::text",
                                            "SELECT 1\n  -- second line\n\tFROM \"watchlist_type\"",
                                            "COMMIT"};
    EXPECT_EQ(seen, expected);

    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), expected.size());
    // Parameter values are shown quoted as in the server log, with an embedded quote doubled: it's
    // becomes 'it''s'.
    EXPECT_EQ(entries[1].parameters, "$1 = '41', $2 = 'it''s'");
    EXPECT_EQ(entries[1].application, "itest");
    EXPECT_EQ(entries[0].pid, entries[3].pid);

    const auto failed = log.failed_statements();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0], "SELECT no_such_column FROM \"watchlist\"");
}

TEST(HarnessStatementLog, WaitForFailsWhenTheStatementNeverComes) {
    StatementLog log;
    sql_exec("SELECT 'only the harness'");
    // The short timeout bounds the wait, since the statement is never sent; the failure text has
    // to name the statement that was awaited.
    EXPECT_NONFATAL_FAILURE(log.wait_for("SELECT 'never sent'", 100ms), "SELECT 'never sent'");
    EXPECT_TRUE(log.statements().empty());
}

TEST(HarnessRedis, SetGetDelIsBinarySafeAndThePasswordIsRequired) {
    // The embedded CRLFs and the $3 imitate Redis reply framing, so a reader that split on line
    // ends instead of counting the announced length would return a cut value.
    const std::string value = "{\"status\":\"LoggedIn\"}\r\n$3\r\nend";
    redis_set("SESSION:harness", value);
    EXPECT_EQ(redis_get("SESSION:harness"), value);
    redis_del("SESSION:harness");
    EXPECT_EQ(redis_get("SESSION:harness"), std::nullopt);

    // The raw socket sends no AUTH first; a reply starting with a minus sign is a Redis error.
    const std::string unauthenticated = raw_exchange(services().redis_port, "PING\r\n", 500ms);
    EXPECT_TRUE(unauthenticated.starts_with("-NOAUTH")) << unauthenticated;
}

// A one-shot loopback server that answers every connection with canned bytes, for checking the
// HTTP client's framing without the service.
class CannedServer {
public:
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back. Listening starts before the thread does, so a client may connect at once and wait in
    // the backlog until accept runs.
    explicit CannedServer(std::string answer) : answer_(std::move(answer)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen";
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            // A single connection is accepted, so each exchange needs its own server.
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            std::string got;
            // Reading stops at the blank line after the headers, so a request body may be missing
            // from the stored text or only partly there.
            while (got.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                got.append(buf, static_cast<size_t>(n));
            }
            request_ = got;
            (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
            ::close(c);
        });
    }
    // Shutting the listener down first wakes a thread still blocked in accept; without that, the
    // join would hang if no client ever connected. The descriptor is closed only after the thread
    // has stopped using it.
    ~CannedServer() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    // Blocks until the exchange is over; the join is also what makes reading request_ safe without
    // a lock. An empty thread then takes the old one's place, because the destructor joins again
    // and joining a finished, already joined thread throws.
    std::string request() {
        thread_.join();
        thread_ = std::thread([] {});
        return request_;
    }

private:
    std::string answer_;
    int fd_ = -1;
    int port_ = 0;
    std::string request_;
    std::thread thread_;
};

TEST(HarnessHttp, ParsesEachFraming) {
    // 3 << 20 is 3145728, the number written out in the last case's Content-Length; change both
    // together.
    const std::string big(3 << 20, 'x');
    struct Case {
        const char* name;
        std::string answer;
        int status;
        std::string body;
    };
    // Chunk sizes are hexadecimal, so A announces ten bytes and the chunked body is 3 + 10 = 13
    // characters, with the extension and the trailer left out. The interim case expects the 100 to
    // be skipped and the 404 reported.
    const std::vector<Case> cases{
        {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", 200, "hello"},
        {"chunked with extension and trailer",
         "HTTP/1.1 201 Created\r\nTransfer-Encoding: "
         "chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: v\r\n\r\n",
         201, "abc0123456789"},
        {"ended by the close", "HTTP/1.1 500 Internal Server Error\r\n\r\nuntil close", 500, "until close"},
        {"interim answer first",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", 404, ""},
        {"no body for 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
        {"body spread over many reads", "HTTP/1.1 200 OK\r\nContent-Length: 3145728\r\n\r\n" + big, 200, big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CannedServer server(c.answer);
        HttpResponse res = http_request(server.port(), "GET", "/x");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body, c.body);
    }
}

TEST(HarnessHttp, SendsTheRequestAndReadsHeadersCaseInsensitively) {
    CannedServer server("HTTP/1.1 200 OK\r\nset-cookie: a=1\r\nSet-Cookie: b=2\r\nContent-Length: 0\r\n\r\n");
    HttpResponse res = http_request(server.port(), "PUT", "/api/watchlist/x?y=1", {{"X-session", "s"}}, "{}");
    // With repeated headers, header() gives the first value, while headers_named() keeps all of
    // them in arrival order.
    EXPECT_EQ(res.header("SET-COOKIE"), "a=1");
    EXPECT_EQ(res.headers_named("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
    EXPECT_EQ(res.header("Missing"), "");
    const std::string req = server.request();
    EXPECT_TRUE(req.starts_with("PUT /api/watchlist/x?y=1 HTTP/1.1\r\n")) << req;
    EXPECT_NE(req.find("\r\nConnection: close\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nContent-Length: 2\r\n"), std::string::npos) << req;
    EXPECT_NE(req.find("\r\nX-session: s\r\n"), std::string::npos) << req;
}

TEST(HarnessHttp, ReportsTruncatedAnswersAndRefusedConnections) {
    {
        // Ten bytes are promised and five arrive before the close, which must be an error and not
        // a short body.
        CannedServer server("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort");
        auto res = try_http_request(server.port(), "GET", "/");
        ASSERT_FALSE(res.has_value());
        EXPECT_NE(res.error().find("Content-Length"), std::string::npos) << res.error();
    }
    // Nothing is expected to listen on a port just reported free, so the connect is refused.
    auto refused = try_http_request(free_port(), "GET", "/");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find("refused"), std::string::npos) << refused.error();
}

TEST(HarnessHttp, MultipartBodyLayout) {
    // Empty file name and content type leave out their parts of the header, as the first field
    // shows. Each boundary line starts with two hyphens, and the last one also ends with two.
    EXPECT_EQ(multipart_body("B", {{"description", "d", "", ""}, {"file", "PNG", "a.png", "image/png"}}),
              "--B\r\nContent-Disposition: form-data; name=\"description\"\r\n\r\nd\r\n"
              "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n"
              "Content-Type: image/png\r\n\r\nPNG\r\n--B--\r\n");
}

// The service binary, started with service_env(), comes up against the test servers and ends
// cleanly on SIGINT.
TEST(HarnessService, StartsWithTheTestEnvironmentAndStopsOnInterrupt) {
    // The port is chosen first because the service's environment, the readiness wait and the
    // request must all use the same one.
    const int port = free_port();
    ServiceProcess svc(service_env(port));
    // The streamed text is evaluated only when the assertion fails, so wait_exit does not run on
    // the normal path.
    ASSERT_TRUE(svc.wait_ready(port)) << "exit status " << svc.wait_exit(0ms) << "\n" << svc.err();
    HttpResponse res = http_request(port, "GET", "/api/watchlist/health", {{"X-session", kLoginHeader}});
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(svc.stop(SIGINT), 0) << svc.err();
    EXPECT_FALSE(svc.running());
}

}  // namespace
}  // namespace brimvale::test
