// Hostile clients against the real binary: slow headers, slow bodies and slow readers on many
// connections, thousands of idle keep-alive connections, a long pipeline in one write, and
// requests whose body framing two parsers could read differently. Throughout, an ordinary client
// must be served promptly, and the service's memory, threads and descriptors must come back.
//
// BRIMVALE_RELIABILITY=full runs the large versions; unset or "short" the quick ones. Figures go
// to standard output and, when BRIMVALE_FIGURES_FILE is set, one line each to that file.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "integration/service_fixture.hpp"

extern char** environ;

namespace brimvale::test {
namespace {

using Clock = std::chrono::steady_clock;

bool fullRun() {
    const char* v = std::getenv("BRIMVALE_RELIABILITY");
    return v && std::string_view(v) == "full";
}
int scaled(int shortValue, int fullValue) { return fullRun() ? fullValue : shortValue; }

long msSince(Clock::time_point t0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
}

// ---- figures --------------------------------------------------------------------------------

// The same line form as the other reliability checks: "<check>: <name> = <value>".
void figure(const std::string& check, const std::string& name, long long value) {
    const std::string line = "hostile." + check + ": " + name + " = " + std::to_string(value);
    std::cout << "[figure] " << line << std::endl;
    if (const char* path = std::getenv("BRIMVALE_FIGURES_FILE"); path && *path) {
        std::ofstream out(path, std::ios::app);
        out << line << "\n";
    }
}

struct ProcSample {
    long rssKb = 0;
    long threads = 0;
    long fds = 0;
    long clients = 0;      // client connections the service still holds open
    long abandonedKb = 0;  // answer bytes still queued on connections the service has closed
};

// From the kernel's socket table, for the sockets on the service's port: those the service has
// not closed yet (established, or closed by the client only), and the bytes still queued on those
// it has closed. Descriptors alone would also count the pools' PostgreSQL and Redis connections,
// which grow with load and are kept for reuse; and a closed connection can still hold megabytes
// of an answer in the kernel, delivered at the pace of whoever reads it.
void socketTable(int port, ProcSample& s) {
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // column titles
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::strtol(local.c_str() + colon + 1, nullptr, 16) != port) continue;
            if (state == "01" || state == "08") {
                ++s.clients;
            } else if (state != "0A") {
                s.abandonedKb += std::strtol(queues.c_str(), nullptr, 16) / 1024;  // tx_queue:rx_queue
            }
        }
    }
}

ProcSample sample(pid_t pid, int port) {
    ProcSample s;
    socketTable(port, s);
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmRSS:")) s.rssKb = std::atol(line.c_str() + 6);
        if (line.starts_with("Threads:")) s.threads = std::atol(line.c_str() + 8);
    }
    if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.fds;
        ::closedir(d);
    }
    return s;
}

void figures(const std::string& check, const std::string& phase, const ProcSample& s) {
    figure(check, "vmrss_kb." + phase, s.rssKb);
    figure(check, "threads." + phase, s.threads);
    figure(check, "fds." + phase, s.fds);
    figure(check, "client_connections." + phase, s.clients);
    figure(check, "abandoned_queued_kb." + phase, s.abandonedKb);
}

// ---- an ordinary client, probing while the attack runs -----------------------------------------

class Watch {
public:
    struct Result {
        int probes = 0, failures = 0;
        long maxLatencyMs = 0;
        long maxLatencyAtMs = 0;  // when the slowest probe started, from the start of the watch
        std::string firstFailure;
        ProcSample peak;
        std::vector<std::pair<long, ProcSample>> overTime;  // (ms since start, sample)
    };

    Watch(int port, pid_t pid, Headers login) : port_(port), pid_(pid), login_(std::move(login)) {
        thread_ = std::thread([this] { run(); });
    }
    ~Watch() { stop(); }

    Result stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mu_);
        return result_;
    }
    // The fewest client connections sampled after the peak and before `ms` from the start.
    static long lowestAfterPeak(const Result& r, long ms) {
        long low = -1;
        bool peaked = false;
        for (const auto& [t, sampled] : r.overTime) {
            if (t > ms) break;
            const long clients = sampled.clients;
            if (clients == r.peak.clients) peaked = true;
            if (peaked && (low < 0 || clients < low)) low = clients;
        }
        return low;
    }
    // The last sample taken before `ms` from the start.
    static ProcSample lastBefore(const Result& r, long ms) {
        ProcSample last;
        for (const auto& [t, sampled] : r.overTime)
            if (t <= ms) last = sampled;
        return last;
    }

private:
    void run() {
        const auto t0 = Clock::now();
        for (int i = 0; !stop_; ++i) {
            const auto start = Clock::now();
            const std::string id = "probe" + std::to_string(i);
            auto r = try_http_request(port_, "GET", "/api/watchlist/health?checkid=" + id, login_);
            const long latency = msSince(start);
            ProcSample s = sample(pid_, port_);
            {
                std::lock_guard lock(mu_);
                ++result_.probes;
                if (latency > result_.maxLatencyMs) {
                    result_.maxLatencyMs = latency;
                    result_.maxLatencyAtMs =
                        std::chrono::duration_cast<std::chrono::milliseconds>(start - t0).count();
                }
                const bool ok = r && r->status == 200 && r->body.find(id) != std::string::npos;
                if (!ok) {
                    ++result_.failures;
                    if (result_.firstFailure.empty())
                        result_.firstFailure = r ? std::to_string(r->status) + " " + r->body : r.error();
                }
                result_.peak.rssKb = std::max(result_.peak.rssKb, s.rssKb);
                result_.peak.threads = std::max(result_.peak.threads, s.threads);
                result_.peak.fds = std::max(result_.peak.fds, s.fds);
                result_.peak.clients = std::max(result_.peak.clients, s.clients);
                result_.peak.abandonedKb = std::max(result_.peak.abandonedKb, s.abandonedKb);
                result_.overTime.emplace_back(msSince(t0), s);
            }
            std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
        }
    }

    int port_;
    pid_t pid_;
    Headers login_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    Result result_;
    std::thread thread_;
};

// ---- slowhttptest as a child process, bounded ---------------------------------------------------

struct ToolRun {
    int status = -1;
    std::string output;
    long elapsedMs = 0;
};

ToolRun runTool(const std::vector<std::string>& args, std::chrono::seconds limit) {
    char path[] = "/tmp/brimvale-hostile-tool-XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    std::vector<std::string> argv_strings = args;
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fd, 1);
    posix_spawn_file_actions_adddup2(&actions, fd, 2);
    pid_t pid = -1;
    const auto t0 = Clock::now();
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    ToolRun run;
    if (rc != 0) {
        ::unlink(path);
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        return run;
    }
    int status = 0;
    for (;;) {
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (Clock::now() - t0 > limit) {
            ::kill(pid, SIGKILL);  // our own child, by PID
            ::waitpid(pid, &status, 0);
            ADD_FAILURE() << args[0] << " did not end within " << limit.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    run.elapsedMs = msSince(t0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(path);
    run.output.assign(std::istreambuf_iterator<char>(in), {});
    ::unlink(path);
    return run;
}

// ---- raw connections --------------------------------------------------------------------------

int connectTo(int port, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads what arrives within `timeout`; `eof` tells whether the peer ended the connection.
std::string readFor(int fd, std::chrono::milliseconds timeout, bool& eof,
                    const std::function<bool(const std::string&)>& enough = {}) {
    std::string out;
    eof = false;
    const auto deadline = Clock::now() + timeout;
    char buf[65536];
    while (!eof) {
        if (enough && enough(out)) break;
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
        auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            eof = true;
        else
            out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Splits complete responses (all framed by Content-Length here) off the front of `buf`.
std::vector<HttpResponse> takeResponses(std::string& buf) {
    std::vector<HttpResponse> out;
    for (;;) {
        auto end = buf.find("\r\n\r\n");
        if (end == std::string::npos) break;
        std::size_t length = 0;
        std::string head = buf.substr(0, end);
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
            length = std::strtoul(head.c_str() + cl + 17, nullptr, 10);
        if (buf.size() < end + 4 + length) break;
        auto parsed = parse_http_response(std::string_view(buf).substr(0, end + 4 + length));
        if (!parsed) {
            ADD_FAILURE() << "malformed response: " << parsed.error();
            break;
        }
        out.push_back(std::move(*parsed));
        buf.erase(0, end + 4 + length);
    }
    return out;
}

std::string loginHeaders(const Caller& c) {
    return std::string("X-session: ") + kLoginHeader + "\r\nX-realmid: " + c.realm +
           "\r\nX-roleid: " + c.role + "\r\n";
}

// ---- the fixture: one service per check, so each starts from its own baseline ------------------

class Hostile : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::cout << "open-file limit for the checks and the service: " << raise_open_file_limit()
                  << std::endl;
    }

    void SetUp() override {
        port_ = free_port();
        proc_ = std::make_unique<ServiceProcess>(service_env(port_));
        ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
        realm_ = uniqueId("hostile-realm");
        reader_ = ServiceSuite::caller(realm_, 1);
        writer_ = ServiceSuite::caller(realm_, 2);
        // Let the start-up settle (pool connections, allocator) before the baseline.
        auto warm = call("GET", "/api/watchlist/health?checkid=warm");
        ASSERT_EQ(warm.status, 200) << warm.body;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        if (proc_) {
            EXPECT_EQ(proc_->stop(SIGINT, std::chrono::seconds(15)), 0) << proc_->err();
        }
    }

    HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
        return http_request(port_, method, target, ServiceSuite::headerLogin(reader_), body);
    }
    std::string sessionCookie(const Caller& c) {
        const std::string sid = uniqueId("hostile-sid");
        redis_set("SESSION:" + sid,
                  R"({"realm":")" + c.realm + R"(","status":"LoggedIn","roleid":")" + c.role + R"("})");
        return "PHPSESSID=" + sid;
    }
    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

    // Waits until the service holds no client connection; returns the last sample.
    ProcSample settle(std::chrono::seconds within) {
        const auto deadline = Clock::now() + within;
        ProcSample s = sample(proc_->pid(), port_);
        while (s.clients > 0 && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            s = sample(proc_->pid(), port_);
        }
        return s;
    }

    // The attack's requests got past the login: each left an access line for its method and path
    // (slowhttptest's own availability probe asks with GET), none of them a refused login.
    void expectServedAfterLogin(const std::string& check, const std::string& method, const std::string& path,
                                int connections) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string pad = method;
        pad.resize(std::max<std::size_t>(7, method.size()), ' ');
        std::istringstream log(proc_->out());
        int lines = 0, refused = 0;
        std::string example;
        for (std::string line; std::getline(log, line);) {
            if (line.find(pad + " \"" + path + "\"") == std::string::npos) continue;
            ++lines;
            if (line.find("| 401 |") != std::string::npos) ++refused;
            if (example.empty()) example = line;
        }
        std::cout << "an access line of the attack: " << example << std::endl;
        figure(check, "access_lines", lines);
        EXPECT_GE(lines, connections / 2);
        EXPECT_EQ(refused, 0);
    }

    // One slowhttptest attack with the watch running. The attack may last well past the
    // service's 10 s request deadlines, so its connections must end while the tool still holds its
    // end of each: the service closed them, not the tool. Slow headers and bodies show this by the
    // tool stopping early with no connection left; slow readers keep reading what their buffers
    // hold, so there the service's side of the connections must be gone before the tool ends.
    // `alongside` starts other clients once the baseline is taken.
    void slowAttack(const std::string& check, std::vector<std::string> args, int connections, int lengthSec,
                    const std::function<void()>& alongside = {}) {
        const ProcSample before = sample(proc_->pid(), port_);
        figures(check, "before", before);
        Watch watch(port_, proc_->pid(), ServiceSuite::headerLogin(reader_));
        if (alongside) alongside();
        args.insert(args.end(),
                    {"-c", std::to_string(connections), "-l", std::to_string(lengthSec), "-p", "3"});
        args.insert(args.begin(), "slowhttptest");
        ToolRun tool = runTool(args, std::chrono::seconds(lengthSec + 40));
        Watch::Result w = watch.stop();
        const ProcSample after = settle(std::chrono::seconds(15));

        const bool endedByService = tool.output.find("No open connections left") != std::string::npos;
        const long lowBeforeToolEnd = Watch::lowestAfterPeak(w, tool.elapsedMs - 500);
        figures(check, "during_peak", w.peak);
        figures(check, "after", after);
        figure(check, "connections", connections);
        figure(check, "attack_ms", tool.elapsedMs);
        figure(check, "attack_ended_with_no_connection_left", endedByService);
        figure(check, "client_connections.lowest_before_attack_end", lowBeforeToolEnd);
        const ProcSample nearEnd = Watch::lastBefore(w, tool.elapsedMs - 500);
        figure(check, "abandoned_queued_kb.near_attack_end", nearEnd.abandonedKb);
        figure(check, "probes", w.probes);
        figure(check, "probe_failures", w.failures);
        figure(check, "probe_max_latency_ms", w.maxLatencyMs);
        figure(check, "probe_max_latency_at_ms", w.maxLatencyAtMs);

        EXPECT_EQ(tool.status, 0) << tool.output.substr(0, 4000);
        EXPECT_GE(w.probes, tool.elapsedMs / 1000);  // four a second unless the machine is very busy
        EXPECT_EQ(w.failures, 0) << w.firstFailure;
        EXPECT_LT(w.maxLatencyMs, 2000);
        // The attack reached the service: most of its connections were open there at once.
        EXPECT_GE(w.peak.clients - before.clients, connections / 2);
        EXPECT_TRUE(endedByService || (lowBeforeToolEnd >= 0 && lowBeforeToolEnd <= connections / 10))
            << "connections outlived the request deadlines; fewest held before the attack ended: "
            << lowBeforeToolEnd << "\n"
            << tool.output.substr(tool.output.size() > 3000 ? tool.output.size() - 3000 : 0);
        // Connections the service gave up on hold nothing more in the kernel either.
        EXPECT_LT(nearEnd.abandonedKb, 1024);
        EXPECT_EQ(after.clients, 0);
        EXPECT_EQ(after.threads, before.threads);
        EXPECT_TRUE(proc_->running());
    }

    int port_ = 0;
    std::unique_ptr<ServiceProcess> proc_;
    std::string realm_;
    Caller reader_, writer_;
};

// ---------------------------------------------------------------------------------------------

TEST_F(Hostile, SlowHeadersDoNotStarveOtherClients) {
    const int n = scaled(150, 500);
    slowAttack("slow_headers",
               {"-H", "-i", "2", "-r", "100", "-x", "24", "-u", url("/api/watchlist/health?checkid=slow")}, n,
               40);
}

TEST_F(Hostile, SlowBodiesAreCutAtTheRequestDeadlineAndStoreNothing) {
    // An authenticated upload whose body never finishes: the handler is waiting on it.
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "slow-bodies");
    const int n = scaled(150, 500);
    slowAttack("slow_bodies",
               {"-B", "-i", "2", "-r", "100", "-s", "65536", "-x", "16", "-j", sessionCookie(writer_), "-u",
                url("/api/watchlist/facial/entry/" + wl)},
               n, 40);
    // They got past the login and were held by the handler reading the body.
    expectServedAfterLogin("slow_bodies", "POST", "/api/watchlist/facial/entry/" + wl, n);
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist_entries\" WHERE watchlist_id = " + sql_literal(wl)),
              "0");
}

TEST_F(Hostile, SlowReadersAreCutAtTheWriteDeadline) {
    // Many readers of a list answer of a few hundred KiB, asked twice per connection, taken in a
    // few bytes a second through a tiny receive window: the kernel's buffers take the answers,
    // and the connections end at the idle deadline with most of them still queued.
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "slow-readers");
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
             sql_literal(wl) + ", 'big', ARRAY[convert_to(repeat('x', 300000), 'UTF8')]::bytea[])");
    // And a few readers of an answer larger than those buffers, which the write deadline ends.
    const std::string bigWl = ServiceSuite::insertWatchlist(realm_, "slow-readers-big");
    sql_exec("INSERT INTO \"watchlist_entries\" (watchlist_id, description, entry) VALUES (" +
             sql_literal(bigWl) + ", 'bigger', ARRAY[convert_to(repeat('y', 6000000), 'UTF8')]::bytea[])");
    const int bigReaders = 3;
    std::vector<long> endedAfterMs(bigReaders, -1);
    std::thread readers;
    auto startReaders = [&] {
        readers = std::thread([&] {
            std::vector<int> fds;
            const std::string ask = "GET /api/watchlist/entry/" + bigWl + " HTTP/1.1\r\nHost: t\r\n" +
                                    loginHeaders(reader_) + "\r\n";
            for (int i = 0; i < bigReaders; ++i) {
                int fd = connectTo(port_, 1024);
                if (fd >= 0 && !sendAll(fd, ask)) {
                    ::close(fd);
                    fd = -1;
                }
                fds.push_back(fd);
            }
            // 4 KiB a second: slow against 6 MB, yet it empties the tiny receive buffer each time,
            // so the end of the connection shows within a second of reaching the reader.
            const auto t0 = Clock::now();
            int open = bigReaders;
            while (open > 0 && msSince(t0) < 30000) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                for (int i = 0; i < bigReaders; ++i) {
                    if (fds[i] < 0 || endedAfterMs[i] >= 0) continue;
                    char buf[4096];
                    auto got = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                        endedAfterMs[i] = msSince(t0);
                        --open;
                    }
                }
            }
            for (int fd : fds)
                if (fd >= 0) ::close(fd);
        });
    };

    const int n = scaled(100, 400);
    slowAttack("slow_readers",
               {"-X", "-r", "100", "-w", "512", "-y", "1024", "-n", "1", "-z", "32", "-k", "2", "-j",
                sessionCookie(reader_), "-u", url("/api/watchlist/entry/" + wl)},
               n, scaled(24, 30), startReaders);
    if (readers.joinable()) readers.join();
    expectServedAfterLogin("slow_readers", "GET", "/api/watchlist/entry/" + wl, n);
    for (int i = 0; i < bigReaders; ++i) {
        figure("slow_readers", "large_answer_reader" + std::to_string(i) + ".ended_after_ms",
               endedAfterMs[i]);
        // 10 s from the request, with slack for a busy machine; -1: still receiving at 30 s.
        EXPECT_GE(endedAfterMs[i], 0) << "reader " << i << " was still being fed after 30 s";
        EXPECT_LE(endedAfterMs[i], 20000) << "reader " << i;
    }
}

TEST_F(Hostile, ThousandsOfIdleKeepAliveConnectionsCostLittleAndAreClosed) {
    const int n = 2000;
    const ProcSample before = sample(proc_->pid(), port_);
    figures("idle_keepalive", "before", before);

    // Each connection asks once (answered 401 without touching a server) and then stays quiet.
    std::vector<int> fds;
    fds.reserve(n);
    const auto t0 = Clock::now();
    const std::string ask = "GET /api/watchlist/health HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < n; ++i) {
        int fd = connectTo(port_);
        ASSERT_GE(fd, 0) << "connection " << i << ": " << std::strerror(errno);
        fds.push_back(fd);
        ASSERT_TRUE(sendAll(fd, ask));
    }
    int answered = 0;
    for (int fd : fds) {
        bool eof = false;
        std::string got = readFor(fd, std::chrono::seconds(10), eof, [](const std::string& s) {
            return s.find("Unauthorized\"}") != std::string::npos;
        });
        if (got.starts_with("HTTP/1.1 401") && !eof) ++answered;
    }
    const long openedMs = msSince(t0);
    EXPECT_EQ(answered, n);

    const ProcSample during = sample(proc_->pid(), port_);
    const auto probeStart = Clock::now();
    auto probe = call("GET", "/api/watchlist/health?checkid=among-idle");
    const long probeMs = msSince(probeStart);
    figures("idle_keepalive", "during", during);
    figure("idle_keepalive", "connections", n);
    figure("idle_keepalive", "open_and_answer_ms", openedMs);
    figure("idle_keepalive", "probe_latency_ms", probeMs);
    figure("idle_keepalive", "bytes_per_connection", (during.rssKb - before.rssKb) * 1024 / n);
    EXPECT_EQ(probe.status, 200) << probe.body;
    EXPECT_EQ(probe.body, R"({"checkid":"among-idle","error":""})");
    EXPECT_LT(probeMs, 2000);
    EXPECT_GE(during.clients, n);
    // Generous: an idle connection keeps a small read buffer and its coroutine frame.
    EXPECT_LT(during.rssKb - before.rssKb, 64 * 1024) << "more than 64 MiB for " << n << " idle connections";

    // The service ends them after its idle time-out; every client sees the close.
    int closedByService = 0;
    const auto waitUntil = Clock::now() + std::chrono::seconds(25);
    for (int fd : fds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - Clock::now());
        bool eof = false;
        readFor(fd, std::max(left, std::chrono::milliseconds(1)), eof);
        if (eof) ++closedByService;
        ::close(fd);
    }
    const ProcSample after = settle(std::chrono::seconds(10));
    figures("idle_keepalive", "after", after);
    figure("idle_keepalive", "closed_by_service", closedByService);
    EXPECT_EQ(closedByService, n);
    EXPECT_EQ(after.clients, 0);
    EXPECT_EQ(after.threads, before.threads);
}

TEST_F(Hostile, PipelinedRequestsInOneWriteAreAnsweredInOrder) {
    const int n = scaled(100, 1000);
    const ProcSample before = sample(proc_->pid(), port_);
    // Distinct paths and queries, so an answer out of place or missing shows.
    const std::string wl = ServiceSuite::insertWatchlist(realm_, "pipelined");
    std::string burst;
    std::vector<std::string> expect;
    for (int i = 0; i < n; ++i) {
        if (i % 3 == 2) {
            burst += "GET /api/watchlist/watchlist/" + wl + " HTTP/1.1\r\nHost: t\r\n" +
                     loginHeaders(reader_) + "\r\n";
            expect.push_back("\"watchlist_id\":\"" + wl + "\"");
        } else if (i % 3 == 1) {
            burst += "GET /api/watchlist/nothing-" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" +
                     loginHeaders(reader_) + "\r\n";
            expect.push_back("404 page not found");
        } else {
            burst += "GET /api/watchlist/health?checkid=p" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n" +
                     loginHeaders(reader_) + "\r\n";
            expect.push_back("{\"checkid\":\"p" + std::to_string(i) + "\",\"error\":\"\"}");
        }
    }
    int fd = connectTo(port_);
    ASSERT_GE(fd, 0);
    const auto t0 = Clock::now();
    ASSERT_TRUE(sendAll(fd, burst));
    std::string buf;
    std::vector<HttpResponse> got;
    bool eof = false;
    while (static_cast<int>(got.size()) < n && !eof && msSince(t0) < 60000) {
        buf += readFor(fd, std::chrono::seconds(5), eof, [](const std::string& s) { return !s.empty(); });
        for (auto& r : takeResponses(buf)) got.push_back(std::move(r));
    }
    const long elapsed = msSince(t0);
    const ProcSample after = sample(proc_->pid(), port_);
    ::close(fd);
    figure("pipeline", "requests", n);
    figure("pipeline", "answered", static_cast<long long>(got.size()));
    figure("pipeline", "elapsed_ms", elapsed);
    figures("pipeline", "before", before);
    figures("pipeline", "after", after);

    ASSERT_EQ(static_cast<int>(got.size()), n) << "connection ended early: " << eof;
    for (int i = 0; i < n; ++i) {
        const int status = i % 3 == 1 ? 404 : 200;
        EXPECT_EQ(got[i].status, status) << i;
        EXPECT_NE(got[i].body.find(expect[i]), std::string::npos) << i << ": " << got[i].body;
    }
    EXPECT_EQ(buf, "");
    EXPECT_FALSE(eof);
}

// Requests whose body length two parsers could read differently. Each carries, as its apparent
// body, a second request with valid credentials: answering it would show the smuggling worked.
TEST_F(Hostile, AmbiguousFramingIsRefusedAndClosedAndNothingIsSmuggled) {
    const std::string marker = uniqueId("smuggled");
    const std::string smuggled = "GET /api/watchlist/health?checkid=" + marker + " HTTP/1.1\r\nHost: t\r\n" +
                                 loginHeaders(reader_) + "\r\n";
    const std::string n = std::to_string(smuggled.size());
    struct Case {
        std::string name, version, headers, body;
        std::vector<int> statuses;  // what the refusal may be
    };
    const std::vector<Case> cases = {
        {"TE chunked and CL",
         "1.1",
         "Transfer-Encoding: chunked\r\nContent-Length: " + n + "\r\n",
         "0\r\n\r\n",
         {400}},
        {"CL and TE chunked",
         "1.1",
         "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n",
         {400}},
        {"TE gzip and CL", "1.1", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", "ABCD", {400}},
        {"TE chunked, gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", "", {400}},
        {"TE chunked in HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", {400}},
        {"CL differing", "1.1", "Content-Length: 4\r\nContent-Length: 5\r\n", "ABCD", {400}},
        {"unknown coding", "1.1", "Transfer-Encoding: xchunked\r\n", "", {501}},
        // folded and oddly spelled framing headers
        {"TE folded onto a second line beside CL",
         "1.1",
         "Transfer-Encoding:\r\n chunked\r\nContent-Length: 4\r\n",
         "ABCD",
         {400}},
        {"CL folded", "1.1", "Content-Length: 4\r\n 5\r\n", "ABCD", {400}},
        {"blank before the colon of TE",
         "1.1",
         "Transfer-Encoding : chunked\r\nContent-Length: 4\r\n",
         "ABCD",
         {400}},
        {"TE with a vertical tab",
         "1.1",
         "Transfer-Encoding: \vchunked\r\nContent-Length: 4\r\n",
         "ABCD",
         {400, 501}},
        {"TE with a NUL",
         "1.1",
         std::string("Transfer-Encoding: chunked") + '\0' + "\r\n",
         "0\r\n\r\n",
         {400}},
        {"CL with a sign", "1.1", "Content-Length: +4\r\n", "ABCD", {400}},
        {"CL in hexadecimal", "1.1", "Content-Length: 0x4\r\n", "ABCD", {400}},
        // malformed chunked bodies: a lenient reader would take the rest as the next request
        {"chunk extension with a bare LF",
         "1.1",
         "Transfer-Encoding: chunked\r\n",
         "2;a\nbc\r\nxx\r\n0\r\n\r\n",
         {400}},
        {"chunk size with a sign", "1.1", "Transfer-Encoding: chunked\r\n", "+2\r\nxx\r\n0\r\n\r\n", {400}},
        {"chunk size overflowing 64 bits",
         "1.1",
         "Transfer-Encoding: chunked\r\n",
         "10000000000000002\r\nxx\r\n0\r\n\r\n",
         {400, 413}},
        {"chunk data longer than its size",
         "1.1",
         "Transfer-Encoding: chunked\r\n",
         "2\r\nxxx\r\n0\r\n\r\n",
         {400}},
        {"last chunk without its blank line, then junk",
         "1.1",
         "Transfer-Encoding: chunked\r\n",
         "0\r\nX\r\n",
         {400}},
    };
    for (const auto& c : cases) {
        int fd = connectTo(port_);
        ASSERT_GE(fd, 0);
        // The header is authenticated too, so only the framing can refuse it.
        const std::string request = "POST /api/watchlist/watchlist HTTP/" + c.version + "\r\nHost: t\r\n" +
                                    loginHeaders(writer_) + "Content-Type: application/json\r\n" + c.headers +
                                    "\r\n" + c.body + smuggled;
        ASSERT_TRUE(sendAll(fd, request)) << c.name;
        bool eof = false;
        std::string got = readFor(fd, std::chrono::seconds(5), eof);
        ::close(fd);
        std::string buf = got;
        auto responses = takeResponses(buf);
        ASSERT_FALSE(responses.empty()) << c.name << ": no answer: " << got;
        const int status = responses.front().status;
        std::cout << "framing case \"" << c.name << "\": " << status << (eof ? ", closed" : ", left open")
                  << std::endl;
        EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), status), c.statuses.end())
            << c.name << ": answered " << status << "\n"
            << got;
        EXPECT_EQ(responses.size(), 1u) << c.name << ": a second answer\n" << got;
        EXPECT_EQ(got.find(marker), std::string::npos) << c.name << ": the smuggled request was answered";
        EXPECT_TRUE(eof) << c.name << ": connection kept open";
    }
    // Nothing was created by any of them, and the access log never saw the smuggled request.
    EXPECT_EQ(sql_exec("SELECT count(*) FROM \"watchlist\" WHERE realm_id = " + sql_literal(realm_)), "0");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(proc_->out().find(marker), std::string::npos);
    EXPECT_EQ(call("GET", "/api/watchlist/health?checkid=still").status, 200);
}

}  // namespace
}  // namespace brimvale::test
