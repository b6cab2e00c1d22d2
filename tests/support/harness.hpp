#pragma once

// Test support for suites that talk to the real PostgreSQL and Redis started by
// tests/support/services.sh, and to the real service binary over HTTP. Everything here blocks;
// failures are reported through GoogleTest (ADD_FAILURE) and then thrown, so a broken fixture
// ends the test instead of producing confusing follow-up failures.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimvale::test {

// Thousands of sockets on both ends: raises this process's open-file limit as far as it may go
// (the service started from it inherits the limit) and returns the limit now in force.
inline rlim_t raise_open_file_limit() {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ::getrlimit(RLIMIT_NOFILE, &lim);
    return lim.rlim_cur;
}

using namespace std::chrono_literals;

// The shared login value the service under test is started with (DUNMERE_LOGIN_HEADER).
inline constexpr char kLoginHeader[] = "harness-login-value-5c2f9e";

struct Services {
    std::string pg_host, pg_socket_dir, pg_superuser, pg_user, pg_password, pg_database, pg_log, pg_bin,
        pg_data;
    int pg_port = 0;
    std::string redis_host, redis_password;
    int redis_port = 0;
};

// The servers of this test run, read once from the env file services.sh wrote (the file named by
// BRIMVALE_TEST_ENV_FILE when set, for suites with servers of their own). A missing or incomplete
// file fails the calling test.
const Services& services();

// Runs SQL as the superuser on the test database over the Unix socket (one connection per
// call, application_name "harness" so StatementLog leaves these statements out). Returns the
// first column of the first row of the last result, or "" when there is none; NULL reads as "".
std::string sql_exec(const std::string& sql);
// Every row of the last result, each column as text (NULL as "").
std::vector<std::vector<std::string>> sql_rows(const std::string& sql);
// A string literal for SQL text: 'it''s'.
std::string sql_literal(std::string_view text);

struct LoggedStatement {
    std::string text;        // the statement as the client sent it
    std::string parameters;  // the "$1 = '...', $2 = ..." list logged for bound parameters, or ""
    std::string application;
    long pid = 0;  // server process: one per client connection
};

// Reads back the statements PostgreSQL logged (log_statement=all) since the object was made.
class StatementLog {
public:
    StatementLog();  // marks the current end of the log

    // The SQL texts logged since the mark, in order; statements of sql_exec are left out.
    std::vector<std::string> statements();
    // The same, with their bound parameters and the connection that sent them.
    std::vector<LoggedStatement> entries();
    // Statements the server refused before logging them as executed (for example a parse
    // error): the "STATEMENT:" text that accompanies each such error.
    std::vector<std::string> failed_statements();
    // Polls until a statement equal to `text` has been logged; returns statements(). On time-out
    // the test fails, listing what was logged.
    std::vector<std::string> wait_for(const std::string& text, std::chrono::milliseconds timeout = 3s);

private:
    struct Parsed {
        std::vector<LoggedStatement> statements;
        std::vector<std::string> failed;
    };
    Parsed parse();

    std::string path_;
    long long mark_ = 0;
};

// Stops and starts the test cluster (fast shutdown, same port and data), for tests of how the
// service lives through a database restart.
void pg_stop();
void pg_start();

// Redis through a raw connection that authenticates first.
void redis_set(const std::string& key, const std::string& value);
void redis_del(const std::string& key);
std::optional<std::string> redis_get(const std::string& key);

// A loopback TCP port nothing listens on at the moment of the call.
int free_port();

struct HttpResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The first header of that name (case-insensitive), or "".
    std::string header(std::string_view name) const;
    // Every value of the headers of that name, in order.
    std::vector<std::string> headers_named(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 request to 127.0.0.1:port with "Connection: close". Host, Connection and
// Content-Length are added unless the caller gives them. The response is framed by
// Content-Length, chunked coding or the close; 15 s time-out. A connection failure, time-out or
// malformed response fails the test.
HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const Headers& headers = {}, const std::string& body = "");
// The same, reporting a failure as text instead of failing the test.
std::expected<HttpResponse, std::string> try_http_request(int port, const std::string& method,
                                                          const std::string& target,
                                                          const Headers& headers = {},
                                                          const std::string& body = "");
// Parses a complete response as received (for raw_exchange results).
std::expected<HttpResponse, std::string> parse_http_response(std::string_view bytes,
                                                             bool head_request = false);

// Sends bytes as they are and returns everything read until the server closes or `read_for`
// has passed.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds read_for);

struct MultipartPart {
    std::string name;
    std::string data;
    std::string filename;      // empty: a plain form field
    std::string content_type;  // empty: no Content-Type line
};
// A multipart/form-data body; send it with "Content-Type: multipart/form-data; boundary=<b>".
std::string multipart_body(const std::string& boundary, const std::vector<MultipartPart>& parts);

// The service binary under test, run with exactly the given environment (plus PATH and the
// sanitizer settings ASAN_OPTIONS, UBSAN_OPTIONS, LSAN_OPTIONS of the test when the map has none).
// Standard output and error go to temporary files.
class ServiceProcess {
public:
    explicit ServiceProcess(std::map<std::string, std::string> env, std::vector<std::string> args = {});
    // Another program (by its full path) run the same way: a server a suite starts for itself.
    ServiceProcess(std::string program, std::vector<std::string> args,
                   std::map<std::string, std::string> env);
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;
    ~ServiceProcess();  // kills by PID if still running; prints the output when the test failed

    // Polls a TCP connect to the port; false when the time runs out or the process has ended.
    bool wait_ready(int port, std::chrono::milliseconds timeout = 10s);
    // Sends the signal, waits, and returns the exit status (128+signal when killed by one);
    // sends SIGKILL when the process has not ended after `timeout`.
    int stop(int sig = SIGINT, std::chrono::milliseconds timeout = 10s);
    // The exit status once ended, or -1 when still running after `timeout`.
    int wait_exit(std::chrono::milliseconds timeout);
    bool running();

    std::string out() const;
    std::string err() const;
    pid_t pid() const { return pid_; }

private:
    bool reap(bool block);

    std::string program_;
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string out_path_, err_path_;
};

// The DUNMERE_* environment that points the service at the test servers and makes it listen
// on 127.0.0.1:port, with kLoginHeader as the shared login value.
std::map<std::string, std::string> service_env(int port);

}  // namespace brimvale::test
