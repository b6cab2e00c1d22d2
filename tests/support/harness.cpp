/*
 * Lets tests start a service process and drive it from outside, over HTTP, while they prepare and
 * inspect its PostgreSQL and Redis data and read the statements PostgreSQL logged. The database,
 * Redis and log helpers get their addresses from services(), which loads an env file on first use.
 * HTTP and Redis traffic share the same loopback connect, send and read loop, and the bytes
 * gathered so far are parsed again after each read until an answer is complete. Setup trouble
 * mostly ends in fixture_failure, which marks the test failed and throws, while the socket helpers
 * and try_http_request return errors as values.
 */
#include "support/harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace brimvale::test {
namespace {

using boost::beast::iequals;

using Clock = std::chrono::steady_clock;

// Records the failure before throwing, so the test stays failed even if something catches the
// exception. Being noreturn, it lets callers use a checked value straight after the check.
[[noreturn]] void fixture_failure(const std::string& what) {
    ADD_FAILURE() << what;
    throw std::runtime_error(what);
}

// A file that cannot be opened reads as an empty string, with no error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Also drops a carriage return, but only at the end. The result is a view into the caller's text
// and must not outlive it.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// ---- env file -------------------------------------------------------------------------------

std::optional<Services> load_services(std::string& why) {
    // A suite that runs its own servers (to restart or pause them) names their env file.
    const char* own = std::getenv("BRIMVALE_TEST_ENV_FILE");
    // A variable that is set but empty counts as unset and falls back to the built-in path.
    const std::string path = own != nullptr && *own != '\0' ? own : BRIMVALE_TEST_ENV_FILE;
    std::ifstream in(path);
    if (!in) {
        why = "test servers are not running: no env file at " + path +
              " (ctest starts them through the services_start fixture; by hand: "
              "tests/support/services.sh start <dir>)";
        return std::nullopt;
    }
    std::map<std::string, std::string> kv;
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        // Splits at the first '=' only, so "KEY=a=b" gives the value "a=b". Lines without '=' are
        // skipped, and a repeated key keeps its last value.
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Throws for a missing key so that the one catch below handles it together with a port that
    // std::stoi rejects; both end up in `why`.
    auto get = [&](const char* key) -> std::string {
        auto it = kv.find(key);
        if (it == kv.end()) throw std::invalid_argument(std::string("missing ") + key);
        return it->second;
    };
    Services s;
    try {
        s.pg_host = get("PG_HOST");
        s.pg_port = std::stoi(get("PG_PORT"));
        s.pg_socket_dir = get("PG_SOCKET_DIR");
        s.pg_superuser = get("PG_SUPERUSER");
        s.pg_user = get("PG_USER");
        s.pg_password = get("PG_PASSWORD");
        s.pg_database = get("PG_DATABASE");
        s.pg_log = get("PG_LOG");
        s.pg_bin = get("PG_BIN");
        s.pg_data = get("PG_DATA");
        s.redis_host = get("REDIS_HOST");
        s.redis_port = std::stoi(get("REDIS_PORT"));
        s.redis_password = get("REDIS_PASSWORD");
    } catch (const std::exception& e) {
        why = "env file " + path + " is incomplete: " + e.what();
        return std::nullopt;
    }
    return s;
}

// ---- libpq ----------------------------------------------------------------------------------

struct PgConnDeleter {
    // PQfinish is needed even for a connection that failed to open, so the pointer is owned before
    // its status is looked at.
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct PgResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConnPtr = std::unique_ptr<PGconn, PgConnDeleter>;
using PgResultPtr = std::unique_ptr<PGresult, PgResultDeleter>;

// Quotes a value for a libpq connection string, where a backslash escapes quotes and backslashes:
// it's becomes 'it\'s'. SQL text needs sql_literal instead, which doubles the quote.
std::string conninfo_value(const std::string& v) {
    std::string out = "'";
    for (char c : v) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

// Opens a new connection through the server's Unix socket directory. The application name matters:
// StatementLog::parse skips entries logged under "harness", so the tests' own SQL does not show up
// among the service's statements.
PgConnPtr superuser_connection() {
    const Services& s = services();
    const std::string conninfo =
        "host=" + conninfo_value(s.pg_socket_dir) + " port=" + std::to_string(s.pg_port) +
        " user=" + conninfo_value(s.pg_superuser) + " dbname=" + conninfo_value(s.pg_database) +
        " application_name=harness connect_timeout=10";
    PgConnPtr conn(PQconnectdb(conninfo.c_str()));
    // PQconnectdb returns null only when it cannot allocate the connection object; other failures
    // come back as an object that holds the message.
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        fixture_failure(std::string("harness: cannot connect to PostgreSQL as superuser: ") +
                        (conn ? PQerrorMessage(conn.get()) : "out of memory"));
    }
    return conn;
}

// Runs every statement of `sql` and returns the last result.
PgResultPtr run_sql(const std::string& sql) {
    // Each call has its own connection, so session settings, temporary tables and a transaction
    // left open do not carry over to the next call.
    PgConnPtr conn = superuser_connection();
    // Several statements in one PQexec run as a single transaction unless the text has its own
    // BEGIN and COMMIT, and the first failing statement stops the rest.
    PgResultPtr res(PQexec(conn.get(), sql.c_str()));
    // PQexec can return null, for example when out of memory, and that is treated as a failed
    // statement.
    const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        fixture_failure("harness: SQL failed: " + sql + "\n" + PQerrorMessage(conn.get()));
    }
    return res;
}

// ---- sockets --------------------------------------------------------------------------------

class Fd {
public:
    // Sole owner of a descriptor, with -1 for none. It can be moved but not copied or assigned, so
    // a descriptor is closed exactly once.
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Returns errors as values because a refused connection is normal for some callers: wait_ready
// calls this repeatedly until the service listens. Close-on-exec keeps the socket from leaking
// into service processes started meanwhile.
std::expected<Fd, std::string> connect_loopback(int port) {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::unexpected("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    }
    // Turns off Nagle's algorithm, so a small write is not held back until earlier data is
    // acknowledged.
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would end the whole test program.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string("send: ") + std::strerror(errno));
        }
        // send may accept only part of the data, so the loop goes on with what remains.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// Reads until the peer closes, `deadline` passes, or `done` says the data is complete.
// Returns what was read and whether the peer closed.
template <class Done>
std::pair<std::string, bool> read_until(int fd, Clock::time_point deadline, Done done) {
    std::string data;
    char buf[16384];
    for (;;) {
        // Checked before the first read and again after each one. Once the data is complete the
        // function returns without waiting for the peer, so the close flag is then false even if
        // the peer is about to close.
        if (done(data)) return {data, false};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // Rounded down to whole milliseconds, so less than one left counts as expired. This also
        // keeps a negative value from reaching poll, where it would mean waiting forever.
        if (left <= 0) return {data, false};
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // Zero means the deadline passed. A poll error ends the read the same way, as not closed.
        if (r <= 0) return {data, false};
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {data, true};  // a reset after the answer counts as the close
        data.append(buf, static_cast<size_t>(n));
    }
}

// ---- RESP -----------------------------------------------------------------------------------

std::string resp_command(const std::vector<std::string>& args) {
    // Encodes a command as an array of bulk strings: {"GET", "k"} becomes *2, $3, GET, $1, k, each
    // followed by CRLF. Lengths are in bytes, so arguments may hold blanks or line breaks.
    std::string out = "*" + std::to_string(args.size()) + "\r\n";
    for (const auto& a : args) out += "$" + std::to_string(a.size()) + "\r\n" + a + "\r\n";
    return out;
}

struct RespReply {
    char type = 0;  // '+', '-', ':', '$' (bulk; nil when `nil`)
    std::string text;
    bool nil = false;
};

// Parses one reply from the front of `data`; nullopt while incomplete.
std::optional<RespReply> parse_resp(std::string_view data) {
    auto eol = data.find("\r\n");
    if (eol == std::string_view::npos || data.empty()) return std::nullopt;
    RespReply r{data[0], std::string(data.substr(1, eol - 1)), false};
    // Types other than bulk strings are taken to be a single line. An array would yield its header
    // line as a reply of its own, so the commands used here should be ones that do not answer with
    // arrays.
    if (r.type != '$') return r;
    long len = std::stol(r.text);
    // A length of -1 marks a missing value, which has no data part and differs from an empty
    // string of length 0.
    if (len < 0) return RespReply{'$', "", true};
    // Header, CRLF, data and CRLF must all be there: "$3\r\nabc\r\n" has eol = 2 and needs 2 + 2 +
    // 3 + 2 = 9 bytes.
    if (data.size() < eol + 2 + static_cast<size_t>(len) + 2) return std::nullopt;
    r.text = std::string(data.substr(eol + 2, static_cast<size_t>(len)));
    return r;
}

// Every complete reply at the front of `data`.
std::vector<RespReply> parse_replies(std::string_view data) {
    std::vector<RespReply> out;
    while (auto r = parse_resp(data)) {
        // Works out how many bytes parse_resp consumed. For "$3\r\nabc\r\n" that is 4 for the
        // header and 3 + 2 for the data; a nil "$-1\r\n" takes just its 5 header bytes.
        size_t used = data.find("\r\n") + 2;
        if (r->type == '$' && !r->nil) used += r->text.size() + 2;
        data.remove_prefix(used);
        out.push_back(std::move(*r));
    }
    return out;
}

// Sends AUTH and the commands together on a new connection and waits up to 10 s for one reply
// each. An error reply to any of them fails the test, so callers see only successful replies, in
// the order of their commands.
std::vector<RespReply> redis_run(const std::vector<std::vector<std::string>>& commands) {
    const Services& s = services();
    auto fd = connect_loopback(s.redis_port);
    if (!fd) fixture_failure("harness: Redis: " + fd.error());
    std::vector<std::vector<std::string>> all;
    all.push_back({"AUTH", s.redis_password});
    all.insert(all.end(), commands.begin(), commands.end());
    std::string out;
    for (const auto& c : all) out += resp_command(c);
    if (auto sent = send_all(fd->get(), out); !sent) fixture_failure("harness: Redis: " + sent.error());

    auto [data, closed] = read_until(fd->get(), Clock::now() + 10s, [&](const std::string& d) {
        return parse_replies(d).size() >= all.size();
    });
    std::vector<RespReply> replies = parse_replies(data);
    if (replies.size() < all.size()) {
        fixture_failure(std::string("harness: Redis ") + (closed ? "closed the connection" : "timed out") +
                        " before answering");
    }
    // Redis answers in the order of the commands, so replies[i] belongs to all[i]. The message
    // names only the command, which keeps the AUTH password out of the output.
    for (size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].type == '-') fixture_failure("harness: Redis " + all[i][0] + ": " + replies[i].text);
    }
    // Drops the answer to AUTH, so that index 0 is the caller's first command.
    replies.erase(replies.begin());
    return replies;
}

// ---- statement log --------------------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A log line that starts an entry: "YYYY-MM-DD HH:MM:SS.mmm ZONE [pid] <app> LEVEL:  message".
struct LogLine {
    long pid = 0;
    std::string app;
    std::string level;
    std::string message;
};

std::optional<LogLine> parse_log_line(std::string_view line) {
    // Checks the separators at their fixed places in the timestamp, which takes 23 characters plus
    // a blank, hence the minimum of 24. A continuation line starts with a tab and fails on the
    // first digit check.
    if (line.size() < 24 || !is_digit(line[0]) || line[4] != '-' || line[7] != '-' || line[10] != ' ' ||
        line[13] != ':' || line[16] != ':' || line[19] != '.') {
        return std::nullopt;
    }
    // Each search starts where the one before it ended, so brackets or colons inside the message
    // cannot be taken for the prefix. The application name may be empty.
    auto open = line.find(" [", 20);
    if (open == std::string_view::npos) return std::nullopt;
    auto close = line.find("] <", open);
    if (close == std::string_view::npos) return std::nullopt;
    auto app_end = line.find("> ", close + 3);
    if (app_end == std::string_view::npos) return std::nullopt;
    auto level_end = line.find(":  ", app_end + 2);
    if (level_end == std::string_view::npos) return std::nullopt;
    LogLine l;
    l.pid = std::atol(std::string(line.substr(open + 2, close - open - 2)).c_str());
    l.app = std::string(line.substr(close + 3, app_end - close - 3));
    l.level = std::string(line.substr(app_end + 2, level_end - app_end - 2));
    l.message = std::string(line.substr(level_end + 3));
    return l;
}

// ---- HTTP -----------------------------------------------------------------------------------

bool has_header(const Headers& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Adds a default header only where the caller gave none, so a test can send its own Host, keep the
// connection open or state a wrong Content-Length. Names and values are written as given, without
// escaping.
std::string build_request(int port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
    std::string req = method + " " + target + " HTTP/1.1\r\n";
    if (!has_header(headers, "Host")) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (!has_header(headers, "Connection")) req += "Connection: close\r\n";
    // These methods get a Content-Length even for an empty body, as "Content-Length: 0"; a GET
    // without a body gets none.
    const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
    if (!has_header(headers, "Content-Length") && !has_header(headers, "Transfer-Encoding") &&
        (body_method || !body.empty())) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    for (const auto& [name, value] : headers) req += name + ": " + value + "\r\n";
    req += "\r\n";
    req += body;
    return req;
}

// Incomplete keeps try_http_request reading, while Bad stops it at once, since more bytes could
// not mend the answer.
enum class Framing { Complete, Incomplete, Bad };

// Decodes a chunked body into `body` (when given); Complete once the terminating chunk and
// trailers have arrived.
Framing decode_chunked(std::string_view data, std::string* body) {
    // Starts from an empty body because the data is decoded from its first chunk on each call. For
    // "4\r\nWiki\r\n0\r\n\r\n" the loop takes size 4, appends "Wiki", then reads size 0 and finds
    // the empty line that ends the trailers.
    if (body) body->clear();
    for (;;) {
        auto eol = data.find("\r\n");
        if (eol == std::string_view::npos) return Framing::Incomplete;
        std::string size_text(data.substr(0, eol));
        // Chunk extensions follow a semicolon and are ignored.
        if (auto semi = size_text.find(';'); semi != std::string::npos) size_text.resize(semi);
        if (size_text.empty()) return Framing::Bad;
        char* end = nullptr;
        unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
        // The size is hexadecimal and may be followed by a blank; another character after the
        // digits makes the chunk invalid.
        if (*end != '\0' && *end != ' ') return Framing::Bad;
        data.remove_prefix(eol + 2);
        if (size == 0) {
            // Trailers end with an empty line.
            for (;;) {
                auto t = data.find("\r\n");
                if (t == std::string_view::npos) return Framing::Incomplete;
                if (t == 0) return Framing::Complete;
                data.remove_prefix(t + 2);
            }
        }
        if (data.size() < size + 2) return Framing::Incomplete;
        if (body) body->append(data.substr(0, size));
        // The data must be followed directly by CRLF, so a chunk size that does not match its data
        // is noticed here.
        if (data.substr(size, 2) != "\r\n") return Framing::Bad;
        data.remove_prefix(size + 2);
    }
}

// Parses a response; Incomplete means more bytes are needed (when `closed`, the close ends a
// body framed by nothing else). Without `want_body` only the framing is checked, which keeps the
// completeness test after every read cheap for large bodies.
std::pair<Framing, HttpResponse> parse_response(std::string_view bytes, bool head_request, bool closed,
                                                std::string& why, bool want_body = true) {
    HttpResponse res;
    auto header_end = bytes.find("\r\n\r\n");
    if (header_end == std::string_view::npos) {
        why = "response header incomplete";
        return {Framing::Incomplete, res};
    }
    // The last header line loses its CRLF in this cut, which is why a missing line end below means
    // the last line and not an error.
    std::string_view head = bytes.substr(0, header_end);
    std::string_view rest = bytes.substr(header_end + 4);
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    // Twelve characters is the length of "HTTP/1.1 200", the shortest status line accepted; the
    // reason phrase is optional.
    if (status_line.substr(0, 5) != "HTTP/" || status_line.size() < 12) {
        why = "bad status line: " + std::string(status_line);
        return {Framing::Bad, res};
    }
    auto sp = status_line.find(' ');
    // Text that is not a number reads as 0 and is rejected by the check below. With no blank in
    // the line, sp + 1 wraps round to 0 and "HTT" is read, with the same result.
    res.status = std::atoi(std::string(status_line.substr(sp + 1, 3)).c_str());
    if (res.status < 100) {
        why = "bad status line: " + std::string(status_line);
        return {Framing::Bad, res};
    }
    std::string_view fields =
        line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!fields.empty()) {
        auto e = fields.find("\r\n");
        std::string_view line = fields.substr(0, e);
        fields = e == std::string_view::npos ? std::string_view{} : fields.substr(e + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos) {
            why = "bad header line: " + std::string(line);
            return {Framing::Bad, res};
        }
        res.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
    }
    // Parsing starts afresh behind the interim header, whose fields are dropped. If the real
    // answer has not arrived yet, the nested call reports Incomplete.
    if (res.status < 200) {
        // An interim answer (100 Continue): the real one follows.
        return parse_response(rest, head_request, closed, why, want_body);
    }
    // These answers have no body whatever their headers say. A HEAD answer may carry the
    // Content-Length of the body it leaves out, and waiting for those bytes would run into the
    // deadline.
    if (head_request || res.status == 204 || res.status == 304) return {Framing::Complete, res};
    // Looked at before Content-Length because HTTP gives Transfer-Encoding precedence when both
    // are present.
    const std::string te = res.header("Transfer-Encoding");
    if (!te.empty() && te.find("chunked") != std::string::npos) {
        Framing f = decode_chunked(rest, want_body ? &res.body : nullptr);
        if (f == Framing::Bad) why = "bad chunked body";
        if (f == Framing::Incomplete) why = "chunked body incomplete";
        return {f, res};
    }
    const std::string cl = res.header("Content-Length");
    if (!cl.empty()) {
        size_t len = std::strtoull(cl.c_str(), nullptr, 10);
        if (rest.size() < len) {
            why = "body shorter than Content-Length " + cl;
            return {Framing::Incomplete, res};
        }
        // Bytes beyond the stated length are left out of the body and are not an error.
        if (want_body) res.body = std::string(rest.substr(0, len));
        return {Framing::Complete, res};
    }
    // With neither header the body runs until the connection closes, so such an answer is complete
    // only when `closed` is true.
    if (want_body) res.body = std::string(rest);
    if (!closed) why = "body without length not ended by a close";
    return {closed ? Framing::Complete : Framing::Incomplete, res};
}

}  // namespace

// ---- public ---------------------------------------------------------------------------------

const Services& services() {
    // Makes the first load happen once when threads call at the same time.
    static std::mutex mu;
    // Only a successful load is kept; after a failure the next call reads the file again. Once set
    // it is not replaced, so the returned reference stays valid.
    static std::optional<Services> loaded;
    std::lock_guard lock(mu);
    if (!loaded) {
        std::string why;
        loaded = load_services(why);
        if (!loaded) fixture_failure(why);
    }
    return *loaded;
}

// Gives the first column of the first row of the last statement. No rows and SQL NULL both come
// back as "", so a query that must tell them apart has to say so in its own result.
std::string sql_exec(const std::string& sql) {
    PgResultPtr res = run_sql(sql);
    if (PQntuples(res.get()) == 0 || PQnfields(res.get()) == 0) return "";
    return PQgetvalue(res.get(), 0, 0);
}

// Values are in PostgreSQL's text form, and NULL reads as an empty string.
std::vector<std::vector<std::string>> sql_rows(const std::string& sql) {
    PgResultPtr res = run_sql(sql);
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(res.get()); ++r) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < PQnfields(res.get()); ++c) row.emplace_back(PQgetvalue(res.get(), r, c));
    }
    return rows;
}

// Doubles single quotes, so it's becomes 'it''s'. Backslashes stay as they are, since PostgreSQL's
// default standard_conforming_strings treats them as ordinary characters.
std::string sql_literal(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

StatementLog::StatementLog() : path_(services().pg_log) {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) fixture_failure("harness: cannot stat the statement log " + path_);
    // Remembers the log's present size, so only what is written later is reported. Create the
    // object before the action whose statements are to be checked.
    mark_ = st.st_size;
}

// Reads the log again from the mark on every call; the mark does not move, so each result covers
// everything since construction. Lines are first joined into entries and then sorted into
// statements and failures.
StatementLog::Parsed StatementLog::parse() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) fixture_failure("harness: cannot read the statement log " + path_);
    in.seekg(mark_);
    std::ostringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    // A line still being written is left for the next look.
    auto last_nl = text.rfind('\n');
    // Cutting just behind the last newline also means that each line in the loop below has one, so
    // nl is a valid position there.
    text.resize(last_nl == std::string::npos ? 0 : last_nl + 1);

    struct Entry {
        LogLine line;
    };
    std::vector<Entry> entries;
    std::string_view rest = text;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest.remove_prefix(nl + 1);
        if (auto parsed = parse_log_line(line)) {
            // A line without the entry prefix continues the message before it; if no entry has
            // been seen yet, it is dropped.
            entries.push_back({std::move(*parsed)});
        } else if (!entries.empty()) {
            // The server indents the continuation lines of a multi-line message with one tab.
            if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
            entries.back().line.message += "\n";
            entries.back().line.message += line;
        }
    }

    Parsed out;
    for (size_t i = 0; i < entries.size(); ++i) {
        const LogLine& l = entries[i].line;
        // Leaves out what superuser_connection ran under this application name.
        if (l.app == "harness") continue;
        if (l.level == "LOG") {
            std::string_view m = l.message;
            std::string sql;
            // Simple queries are logged as "statement: SQL" and prepared ones as "execute name:
            // SQL". From "execute <unnamed>: SELECT 1" the text behind the first ": " is kept,
            // giving "SELECT 1". Other log messages are skipped.
            if (m.starts_with("statement: ")) {
                sql = m.substr(11);
            } else if (m.starts_with("execute ")) {
                auto colon = m.find(": ");
                if (colon == std::string_view::npos) continue;
                sql = m.substr(colon + 2);
            } else {
                continue;
            }
            LoggedStatement s{std::move(sql), "", l.app, l.pid};
            // Parameters are taken only from the entry directly behind the statement and only if
            // the same backend wrote it, so those of another connection are not attached by
            // mistake.
            if (i + 1 < entries.size() && entries[i + 1].line.pid == l.pid &&
                entries[i + 1].line.level == "DETAIL" &&
                entries[i + 1].line.message.starts_with("parameters: ")) {
                s.parameters = entries[i + 1].line.message.substr(12);
            }
            out.statements.push_back(std::move(s));
        } else if (l.level == "STATEMENT") {
            out.failed.push_back(l.message);
        }
    }
    return out;
}

// This and the two accessors below parse the log anew, so a later call may return more than an
// earlier one.
std::vector<LoggedStatement> StatementLog::entries() { return parse().statements; }

std::vector<std::string> StatementLog::statements() {
    std::vector<std::string> out;
    for (auto& s : parse().statements) out.push_back(std::move(s.text));
    return out;
}

std::vector<std::string> StatementLog::failed_statements() { return parse().failed; }

// Looks for an entry equal to the whole text, not just containing it. On a time-out it records a
// failure and still returns what was logged, so the caller carries on. The log is read at least
// once, even with a time-out of zero.
std::vector<std::string> StatementLog::wait_for(const std::string& text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto seen = statements();
        if (std::find(seen.begin(), seen.end(), text) != seen.end()) return seen;
        if (Clock::now() >= deadline) {
            std::string list;
            for (const auto& s : seen) list += "\n  " + s;
            ADD_FAILURE() << "statement not logged within " << timeout.count() << " ms:\n  " << text
                          << "\nlogged since the mark:" << (list.empty() ? std::string(" (nothing)") : list);
            return seen;
        }
        std::this_thread::sleep_for(20ms);
    }
}

namespace {
void run_pg_ctl(const std::string& action) {
    const Services& s = services();
    // pg_ctl refuses to run as root, hence the switch to the postgres user. With -w it returns
    // only when the server has started or stopped, or after 60 s with an error.
    std::string cmd = "runuser -u postgres -- '" + s.pg_bin + "/pg_ctl' -D '" + s.pg_data + "' -w -t 60 ";
    // A fast stop disconnects clients and rolls back their transactions instead of waiting for
    // them to leave. A start appends to the same log file that StatementLog reads.
    if (action == "stop")
        cmd += "-m fast stop";
    else
        cmd += "-l '" + s.pg_log + "' start";
    cmd += " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) fixture_failure("harness: pg_ctl " + action + " failed");
}
}  // namespace

void pg_stop() { run_pg_ctl("stop"); }
void pg_start() { run_pg_ctl("start"); }

void redis_set(const std::string& key, const std::string& value) { redis_run({{"SET", key, value}}); }

void redis_del(const std::string& key) { redis_run({{"DEL", key}}); }

// A missing key gives nullopt, while a key that holds an empty string gives "".
std::optional<std::string> redis_get(const std::string& key) {
    auto replies = redis_run({{"GET", key}});
    if (replies.at(0).nil) return std::nullopt;
    return replies.at(0).text;
}

// Binding to port 0 makes the kernel pick an unused port, which getsockname then reads back. The
// socket closes on return so that the service can bind the port; nothing reserves it from then on,
// so use it promptly.
int free_port() {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd.get() < 0 || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fixture_failure(std::string("harness: no free port: ") + std::strerror(errno));
    }
    return ntohs(addr.sin_port);
}

// Ignores case and returns the first match. An absent header and an empty one both give "", which
// parse_response treats alike.
std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) return v;
    }
    return "";
}

// Keeps repeated headers apart and in the order received, as needed for fields such as Set-Cookie.
std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequals(n, name)) out.push_back(v);
    }
    return out;
}

// Treats the bytes as all that will come, so a body without a length counts as complete, while one
// shorter than its Content-Length is an error.
std::expected<HttpResponse, std::string> parse_http_response(std::string_view bytes, bool head_request) {
    std::string why;
    auto [framing, res] = parse_response(bytes, head_request, true, why);
    if (framing != Framing::Complete) return std::unexpected(why);
    return res;
}

// Uses a new connection for each request and sends all of it before reading. The 15 s limit covers
// only the wait for the answer. Connection, send and parse errors come back as text, so this can
// be called from threads.
std::expected<HttpResponse, std::string> try_http_request(int port, const std::string& method,
                                                          const std::string& target, const Headers& headers,
                                                          const std::string& body) {
    auto fd = connect_loopback(port);
    if (!fd) return std::unexpected(fd.error());
    if (auto sent = send_all(fd->get(), build_request(port, method, target, headers, body)); !sent) {
        return std::unexpected(sent.error());
    }
    const bool head = method == "HEAD";
    std::string why;
    // Tests just the framing after each read, without copying the body, and passes closed as false
    // since the connection is still open at that point. The body is extracted once, below, when it
    // is known whether the peer closed.
    auto [data, closed] = read_until(fd->get(), Clock::now() + 15s, [&](const std::string& d) {
        std::string ignored;
        return parse_response(d, head, false, ignored, false).first != Framing::Incomplete;
    });
    auto [framing, res] = parse_response(data, head, closed, why);
    if (framing == Framing::Complete) return res;
    if (framing == Framing::Incomplete && !closed) why = "no complete answer within 15 s (" + why + ")";
    return std::unexpected(method + " " + target + ": " + why);
}

HttpResponse http_request(int port, const std::string& method, const std::string& target,
                          const Headers& headers, const std::string& body) {
    auto res = try_http_request(port, method, target, headers, body);
    if (!res) fixture_failure("harness: HTTP " + res.error());
    return *res;
}

// Sends bytes exactly as given, for malformed or partial requests. No answer is recognised as
// complete, so it reads until the peer closes or read_for has passed and returns whatever arrived,
// possibly nothing.
std::string raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds read_for) {
    auto fd = connect_loopback(port);
    if (!fd) fixture_failure("harness: " + fd.error());
    const auto deadline = Clock::now() + read_for;
    // The server may answer and close before everything is sent; what it said still counts.
    (void)send_all(fd->get(), bytes);
    return read_until(fd->get(), deadline, [](const std::string&) { return false; }).first;
}

// A part without a file name is written as a plain form field. Names and data are not escaped, so
// the boundary must not occur in the data. The final delimiter has two extra dashes, which end the
// form.
std::string multipart_body(const std::string& boundary, const std::vector<MultipartPart>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
        body += "\r\n";
        if (!p.content_type.empty()) body += "Content-Type: " + p.content_type + "\r\n";
        body += "\r\n" + p.data + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// ---- service process ------------------------------------------------------------------------

namespace {
// mkstemp replaces the X characters in place and creates the file. Only the name is kept: the file
// has to exist already, because the child opens it without O_CREAT.
std::string make_temp(const char* what) {
    std::string path = std::string("/tmp/brimvale-") + what + "-XXXXXX";
    int fd = ::mkstemp(path.data());
    if (fd < 0) fixture_failure(std::string("harness: mkstemp: ") + std::strerror(errno));
    ::close(fd);
    return path;
}

std::string tail(const std::string& s, size_t n) {
    return s.size() <= n ? s : "..." + s.substr(s.size() - n);
}
}  // namespace

ServiceProcess::ServiceProcess(std::map<std::string, std::string> env, std::vector<std::string> args)
    : ServiceProcess(BRIMVALE_BINARY, std::move(args), std::move(env)) {}

// Starts the program at once with the given environment plus PATH and the sanitizer options.
// Nothing else is inherited from the test run, so a setting in the developer's shell cannot change
// the result.
ServiceProcess::ServiceProcess(std::string program, std::vector<std::string> args,
                               std::map<std::string, std::string> env)
    : program_(std::move(program)), out_path_(make_temp("out")), err_path_(make_temp("err")) {
    if (!env.contains("PATH")) {
        const char* path = std::getenv("PATH");
        env["PATH"] = path ? path : "/usr/local/bin:/usr/bin:/bin";
    }
    // A sanitizer build of the service takes the run's sanitizer settings like the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && !env.contains(name)) env[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    // Pointers are taken only after env_strings is full, because adding a string could move the
    // others. posix_spawn needs a null pointer at the end of the list.
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings{program_};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Output goes to files and not to pipes: a pipe that nobody reads would fill up and block the
    // service, and a file can still be read after the process has ended.
    posix_spawn_file_actions_addopen(&actions, 1, out_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_TRUNC, 0);
    // Does not search PATH, so program_ must be a path. The error is the return value and not
    // errno, which is why rc is passed to strerror.
    int rc = posix_spawn(&pid_, program_.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        fixture_failure("harness: cannot start " + program_ + ": " + std::strerror(rc));
    }
}

ServiceProcess::~ServiceProcess() {
    // A process not yet collected is killed and waited for, so that neither it nor a zombie
    // outlives the test.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    // Done after the process has ended, so the output is complete. It is printed only for a failed
    // test and cut to the last 4000 characters of each stream.
    if (::testing::Test::HasFailure()) {
        const std::string name = program_.substr(program_.rfind('/') + 1);
        std::cerr << "---- " << name << " stdout (pid " << pid_ << ") ----\n"
                  << tail(out(), 4000) << "\n---- " << name << " stderr ----\n"
                  << tail(err(), 4000) << "\n----\n";
    }
    ::unlink(out_path_.c_str());
    ::unlink(err_path_.c_str());
}

// Collects the exit status, waiting only if `block` is set, and returns true once it is known.
// waitpid gives a child's status just once, so it is kept in status_ and later calls answer from
// there.
bool ServiceProcess::reap(bool block) {
    if (status_) return true;
    if (pid_ <= 0) return false;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // With WNOHANG a result of 0 means that the process is still running.
    if (r != pid_) return false;
    // Follows the shell's convention: an exit code is kept as it is and a signal adds 128, so
    // SIGKILL (9) gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
    return true;
}

// Also collects a process that has just ended, so the other methods then find its status already
// stored.
bool ServiceProcess::running() { return pid_ > 0 && !reap(false); }

// Ready means that the port accepts a connection; the probe is closed again straight away. If the
// process ends first, this returns false without using up the time-out.
bool ServiceProcess::wait_ready(int port, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        if (!running()) return false;
        if (connect_loopback(port)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Returns -1 on a time-out, which cannot be mistaken for a status because those are never
// negative. The process is left running, and the call may be repeated.
int ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        if (reap(false)) return *status_;
        if (Clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(10ms);
    }
}

int ServiceProcess::stop(int sig, std::chrono::milliseconds timeout) {
    // Signals only a process that has not been collected, since the system may give a collected
    // pid to another process.
    if (running()) ::kill(pid_, sig);
    int st = wait_exit(timeout);
    if (st >= 0) return st;
    // Ending too slowly is a test failure, but the process is still killed and its status
    // returned, 137 if SIGKILL was what ended it.
    ADD_FAILURE() << program_ << " (pid " << pid_ << ") did not end within " << timeout.count()
                  << " ms of signal " << sig << "; killing it";
    ::kill(pid_, SIGKILL);
    reap(true);
    return *status_;
}

std::string ServiceProcess::out() const { return read_file(out_path_); }
std::string ServiceProcess::err() const { return read_file(err_path_); }

// Together with what the ServiceProcess constructor adds, this is the whole environment the
// service sees, so a setting it needs must be listed here or added by the test. The result is a
// fresh map that a caller can change.
std::map<std::string, std::string> service_env(int port) {
    const Services& s = services();
    return {
        {"DUNMERE_PORT", std::to_string(port)},
        {"DUNMERE_HOST", "127.0.0.1"},
        {"DUNMERE_DB_SERVICE_HOST", s.pg_host},
        {"DUNMERE_DB_SERVICE_PORT", std::to_string(s.pg_port)},
        {"DUNMERE_DB_SERVICE_USER", s.pg_user},
        {"DUNMERE_DB_SERVICE_PASS", s.pg_password},
        {"DUNMERE_DB_SERVICE_DATABASE", s.pg_database},
        {"DUNMERE_REDIS_SERVICE_HOST", s.redis_host},
        {"DUNMERE_REDIS_SERVICE_PORT", std::to_string(s.redis_port)},
        {"DUNMERE_REDIS_SERVICE_PASS", s.redis_password},
        {"DUNMERE_LOGIN_HEADER", kLoginHeader},
        // As the systemd unit runs it (see packaging/brimvale.service).
        {"GLIBC_TUNABLES", "glibc.malloc.hugetlb=1"},
    };
}

}  // namespace brimvale::test
