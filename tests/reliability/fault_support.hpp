#pragma once
// Shared pieces of the fault-injection checks. Each check runs against its own PostgreSQL and
// Redis (started by a ctest fixture, named by BRIMVALE_TEST_ENV_FILE), so it may restart, pause
// or lock them without disturbing the other suites.
//
// BRIMVALE_RELIABILITY=full selects the long version of every check; unset or "short" the one
// that runs inside `make test`. Figures go to standard output and, when BRIMVALE_FIGURES_FILE is
// set, one line each to that file.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "integration/service_fixture.hpp"
#include "support/harness.hpp"

namespace brimvale::test::faults {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

inline bool full_run() {
    const char* v = std::getenv("BRIMVALE_RELIABILITY");
    return v != nullptr && std::string_view(v) == "full";
}

template <class T>
T by_mode(T short_value, T full_value) {
    return full_run() ? full_value : short_value;
}

inline long long ms(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

inline void figure(std::string_view check, std::string_view name, const std::string& value) {
    std::string line = std::string(check) + ": " + std::string(name) + " = " + value;
    std::cout << "[figure] " << line << std::endl;
    if (const char* path = std::getenv("BRIMVALE_FIGURES_FILE"); path != nullptr && *path != '\0') {
        std::ofstream out(path, std::ios::app);
        out << line << '\n';
    }
}

struct ProcStatus {
    long rss_kib = -1;
    long threads = -1;
};

inline ProcStatus proc_status(pid_t pid) {
    ProcStatus st;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) st.rss_kib = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) st.threads = std::atol(line.c_str() + 8);
    }
    return st;
}

// Memory and thread count of the service at one moment of a check.
inline ProcStatus status_figures(std::string_view check, std::string_view phase, pid_t pid) {
    ProcStatus st = proc_status(pid);
    figure(check, std::string(phase) + " VmRSS", std::to_string(st.rss_kib) + " kB");
    figure(check, std::string(phase) + " Threads", std::to_string(st.threads));
    return st;
}

// The directory of this check's servers (services.sh keeps redis.conf there).
inline std::string servers_dir() {
    const char* env = std::getenv("BRIMVALE_TEST_ENV_FILE");
    if (env == nullptr || *env == '\0') {
        ADD_FAILURE() << "BRIMVALE_TEST_ENV_FILE is not set: fault checks need servers of their own";
        throw std::runtime_error("no private servers");
    }
    return std::filesystem::path(env).parent_path().string();
}

inline int shell(const std::string& command) {
    int rc = std::system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// pg_ctl restart -m fast: sessions are ended, the server is back when this returns.
inline void pg_restart_fast() {
    const Services& s = services();
    const std::string cmd = "runuser -u postgres -- '" + s.pg_bin + "/pg_ctl' -D '" + s.pg_data + "' -l '" +
                            s.pg_log + "' -m fast -w -t 60 restart >/dev/null 2>&1";
    ASSERT_EQ(shell(cmd), 0) << cmd;
}

inline std::string redis_cli(const std::string& args) {
    const Services& s = services();
    return "REDISCLI_AUTH='" + s.redis_password + "' redis-cli -h 127.0.0.1 -p " +
           std::to_string(s.redis_port) + " " + args;
}

inline bool redis_answers() { return shell(redis_cli("PING") + " 2>/dev/null | grep -qx PONG") == 0; }

// Stops the check's Redis (nothing is saved) and waits until its port refuses connections.
inline void redis_shutdown() {
    shell(redis_cli("SHUTDOWN NOSAVE") + " >/dev/null 2>&1");
    const auto deadline = Clock::now() + 10s;
    while (redis_answers() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(redis_answers()) << "Redis did not stop";
}

// Starts it again from the configuration services.sh wrote: same port, password and pid file.
inline void redis_start() {
    ASSERT_EQ(shell("redis-server '" + servers_dir() + "/redis.conf' </dev/null >/dev/null 2>&1"), 0);
    const auto deadline = Clock::now() + 10s;
    while (!redis_answers() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(redis_answers()) << "Redis did not come back";
}

// Service backends connected to the check's database, optionally only those waiting on a lock.
inline int service_backends(bool waiting_on_lock = false) {
    std::string sql =
        "SELECT count(*) FROM pg_stat_activity WHERE usename = " + sql_literal(services().pg_user) +
        " AND backend_type = 'client backend'";
    if (waiting_on_lock) sql += " AND wait_event_type = 'Lock'";
    return std::stoi(sql_exec(sql));
}

inline bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// Threads joined however the check ends (a failed assertion returns early).
class Threads {
public:
    Threads() = default;
    Threads(const Threads&) = delete;
    Threads& operator=(const Threads&) = delete;
    ~Threads() { join(); }
    template <class F>
    void spawn(F&& f) {
        threads_.emplace_back(std::forward<F>(f));
    }
    void join() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

private:
    std::vector<std::thread> threads_;
};

// A superuser session holding ACCESS EXCLUSIVE on one table until release() (or destruction).
class TableLock {
public:
    explicit TableLock(const std::string& table) {
        const Services& s = services();
        const std::string conninfo = "host='" + s.pg_socket_dir + "' port=" + std::to_string(s.pg_port) +
                                     " user='" + s.pg_superuser + "' dbname='" + s.pg_database +
                                     "' application_name=lock-holder connect_timeout=10";
        conn_ = PQconnectdb(conninfo.c_str());
        if (PQstatus(conn_) != CONNECTION_OK) {
            ADD_FAILURE() << "lock holder cannot connect: " << PQerrorMessage(conn_);
            throw std::runtime_error("lock holder");
        }
        run("BEGIN");
        run("LOCK TABLE \"" + table + "\" IN ACCESS EXCLUSIVE MODE");
    }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;
    ~TableLock() {
        release();
        PQfinish(conn_);
    }
    void release() {
        if (held_) run("ROLLBACK");
        held_ = false;
    }

private:
    void run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn_);
    }
    PGconn* conn_ = nullptr;
    bool held_ = true;
};

// A plain loopback socket whose every byte and every wait is the check's choice.
class RawClient {
public:
    explicit RawClient(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
            throw std::runtime_error("connect");
        }
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    ~RawClient() { close(); }

    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Reads until the server closes (true) or the time runs out (false); what arrived is kept.
    bool wait_closed(std::chrono::milliseconds timeout) {
        const auto deadline = Clock::now() + timeout;
        char buf[16384];
        for (;;) {
            const auto left = ms(deadline - Clock::now());
            if (left <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            const auto n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return true;
            received_.append(buf, static_cast<std::size_t>(n));
        }
    }
    const std::string& received() const { return received_; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::string received_;
};

// The service binary against this check's servers, with extra environment.
inline std::unique_ptr<ServiceProcess> start_service(int port,
                                                     const std::map<std::string, std::string>& extra = {}) {
    auto env = service_env(port);
    for (const auto& [k, v] : extra) env[k] = v;
    auto svc = std::make_unique<ServiceProcess>(env);
    if (!svc->wait_ready(port, 20s)) {
        ADD_FAILURE() << "service did not start: " << svc->err();
        throw std::runtime_error("service start");
    }
    return svc;
}

// Header block of a request with the trusted login, for raw sockets.
inline std::string request_head(const std::string& method, const std::string& target, const Caller& c,
                                const Headers& extra = {}) {
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [k, v] : ServiceSuite::headerLogin(c, extra)) head += k + ": " + v + "\r\n";
    return head + "\r\n";
}

// The value of a string member in a JSON text ("" when absent); enough for ids in answers.
inline std::string json_string(const std::string& body, const std::string& key) {
    const std::string needle = "\"" + key + "\":\"";
    const auto at = body.find(needle);
    if (at == std::string::npos) return "";
    const auto from = at + needle.size();
    const auto to = body.find('"', from);
    return to == std::string::npos ? "" : body.substr(from, to - from);
}

// An answer read off a socket and let go as it arrives, for answers of hundreds of megabytes: its
// body is decoded (chunked or by Content-Length or up to the close), counted, and searched for one
// text, whose occurrences are counted. A client that kept such answers whole would spend more of
// the machine on itself than the service spends on them.
struct CountedAnswer {
    int status = 0;
    bool chunked = false;
    bool complete = false;     // the body ended as its framing says (last chunk, length)
    std::uint64_t length = 0;  // Content-Length, when given
    std::uint64_t body_bytes = 0;
    std::size_t occurrences = 0;             // of the needle in the body
    std::string head, first, last;           // the header block; the body's first and last 64 bytes
    long first_byte_ms = -1, total_ms = -1;  // from the request's send
    std::string error;
};

class BodyCounter {
public:
    explicit BodyCounter(std::string needle) : needle_(std::move(needle)) {}
    void feed(std::string_view p, CountedAnswer& a) {
        if (a.first.size() < 64) a.first.append(p.substr(0, 64 - a.first.size()));
        a.body_bytes += p.size();
        const std::size_t n = needle_.size();
        if (n > 0) {
            // Occurrences across the boundary start in the carried bytes; those inside p are found below.
            const std::string joint = carry_ + std::string(p.substr(0, std::min(p.size(), n - 1)));
            for (std::size_t at = joint.find(needle_); at != std::string::npos && at < carry_.size();
                 at = joint.find(needle_, at + 1))
                ++a.occurrences;
            for (const char* at = p.data(); at + n <= p.data() + p.size();) {
                const void* hit =
                    ::memmem(at, static_cast<std::size_t>(p.data() + p.size() - at), needle_.data(), n);
                if (hit == nullptr) break;
                ++a.occurrences;
                at = static_cast<const char*>(hit) + 1;
            }
            carry_ = (carry_ + std::string(p.substr(p.size() > n ? p.size() - (n - 1) : 0)));
            if (carry_.size() > n - 1) carry_.erase(0, carry_.size() - (n - 1));
        }
        last_ = (last_ + std::string(p.substr(p.size() > 64 ? p.size() - 64 : 0)));
        if (last_.size() > 64) last_.erase(0, last_.size() - 64);
        a.last = last_;
    }

private:
    std::string needle_, carry_, last_;
};

// Decodes a chunked body piece by piece.
class ChunkDecoder {
public:
    // Feeds raw bytes; body bytes go to `body`. False on a malformed body.
    template <class Body>
    bool feed(std::string_view in, Body&& body) {
        while (!in.empty() && !done_) {
            if (left_ > 0) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size()));
                body(in.substr(0, n));
                in.remove_prefix(n);
                left_ -= n;
                if (left_ == 0) skip_ = 2;
                continue;
            }
            if (skip_ > 0) {
                --skip_;
                in.remove_prefix(1);
                continue;
            }
            line_.push_back(in.front());
            in.remove_prefix(1);
            if (line_.size() > 64) return false;
            if (!line_.ends_with("\r\n")) continue;
            if (trailers_) {
                if (line_ == "\r\n") done_ = true;
                line_.clear();
                continue;
            }
            char* end = nullptr;
            left_ = std::strtoull(line_.c_str(), &end, 16);
            if (end == line_.c_str()) return false;
            line_.clear();
            if (left_ == 0) trailers_ = true;
        }
        return true;
    }
    bool done() const noexcept { return done_; }

private:
    std::string line_;
    std::uint64_t left_ = 0;
    int skip_ = 0;
    bool trailers_ = false, done_ = false;
};

// A loopback connection to `port`, or -1 when it cannot be made.
inline int connect_raw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

// GET `target` with the trusted login over a fresh connection, counting `needle` in the body.
inline CountedAnswer fetch_counting(int port, const std::string& target, const Caller& caller,
                                    const std::string& needle, std::chrono::seconds limit = 20s) {
    CountedAnswer a;
    const int fd = connect_raw(port);
    if (fd < 0) {
        a.error = "cannot connect";
        return a;
    }
    timeval wait{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const std::string head = request_head("GET", target, caller);
    const auto sent = Clock::now();
    if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(head.size())) {
        ::close(fd);
        a.error = "cannot send";
        return a;
    }
    std::vector<char> buf(1 << 20);
    BodyCounter counter(needle);
    ChunkDecoder chunks;
    bool in_body = false;
    for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (a.first_byte_ms < 0) a.first_byte_ms = ms(Clock::now() - sent);
        std::string_view got(buf.data(), static_cast<std::size_t>(n));
        std::string held;
        if (!in_body) {
            a.head.append(got);
            const auto end = a.head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            in_body = true;
            held = a.head.substr(end + 4);
            a.head.resize(end + 4);
            got = held;
            a.status = std::atoi(a.head.c_str() + a.head.find(' ') + 1);
            a.chunked = a.head.find("Transfer-Encoding: chunked") != std::string::npos;
            if (const auto cl = a.head.find("Content-Length: "); cl != std::string::npos)
                a.length = std::strtoull(a.head.c_str() + cl + 16, nullptr, 10);
        }
        if (a.chunked) {
            if (!chunks.feed(got, [&](std::string_view p) { counter.feed(p, a); })) {
                a.error = "malformed chunked body";
                break;
            }
            if (chunks.done()) break;
        } else {
            counter.feed(got, a);
            if (a.length > 0 && a.body_bytes >= a.length) break;
        }
    }
    a.total_ms = ms(Clock::now() - sent);
    ::close(fd);
    a.complete = a.chunked ? chunks.done() : (a.length > 0 && a.body_bytes == a.length);
    if (!in_body && a.error.empty()) a.error = "no answer";
    return a;
}

}  // namespace brimvale::test::faults
