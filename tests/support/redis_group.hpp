#pragma once
// A Redis master, its replica and Sentinels watching them, of a test's own, on loopback: each
// server a child process started and stopped by PID, its configuration in a private directory
// under /tmp. Plus a blocking admin connection (hiredis) for what the client under test does not
// do: turning servers around, asking the Sentinels, reading values back.

#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/harness.hpp"

namespace brimvale::test {

// One blocking connection, authenticated when a password is given.
class RedisAdmin {
public:
    RedisAdmin(int port, const std::string& password) {
        timeval tv{2, 0};
        ctx_ = redisConnectWithTimeout("127.0.0.1", port, tv);
        if (ctx_ == nullptr || ctx_->err != 0) {
            redisFree(ctx_);
            ctx_ = nullptr;
            throw std::runtime_error("admin connection to 127.0.0.1:" + std::to_string(port) + " failed");
        }
        redisSetTimeout(ctx_, tv);
        if (!password.empty()) cmd({"AUTH", password});
    }
    ~RedisAdmin() { redisFree(ctx_); }
    RedisAdmin(const RedisAdmin&) = delete;
    RedisAdmin& operator=(const RedisAdmin&) = delete;

    // The reply's text (bulk, status or error), its integer in decimal, or for an array its
    // members' texts separated by blanks.
    std::string cmd(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()));
        if (r == nullptr) throw std::runtime_error(std::string("admin command failed: ") + ctx_->errstr);
        std::string out = text(r);
        freeReplyObject(r);
        return out;
    }

private:
    static std::string text(const redisReply* r) {
        if (r->type == REDIS_REPLY_INTEGER) return std::to_string(r->integer);
        if (r->type == REDIS_REPLY_ARRAY) {
            std::string out;
            for (size_t i = 0; i < r->elements; ++i) out += (i ? " " : "") + text(r->element[i]);
            return out;
        }
        return r->str != nullptr ? std::string(r->str, r->len) : std::string();
    }
    redisContext* ctx_ = nullptr;
};

// What RedisAdmin(...).cmd(args) answers, or "" when the server cannot be reached.
inline std::string redis_try(int port, const std::string& password, const std::vector<std::string>& args) {
    try {
        return RedisAdmin(port, password).cmd(args);
    } catch (const std::exception&) {
        return "";
    }
}

inline bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class RedisGroup {
public:
    struct Options {
        std::string master_name = "sessions";
        std::string password;           // requirepass and masterauth of both servers
        std::string sentinel_password;  // requirepass of the Sentinels, when not empty
        int sentinels = 1;
        int quorum = 1;
        // How long a Sentinel waits before it takes the master for down; long by default, so that
        // only the tests that want a failover get one.
        int down_after_ms = 60000;
    };

    explicit RedisGroup(Options o) : opts_(std::move(o)) {
        char tmpl[] = "/tmp/brimvale-sentinels.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        try {
            master_port_ = free_port();
            servers_.push_back(start_server("master", master_port_, 0));
            replica_port_ = free_port();
            servers_.push_back(start_server("replica", replica_port_, master_port_));
            if (!poll_until([&] { return replica_linked(replica_port_); }, std::chrono::seconds(20)))
                throw std::runtime_error("the replica did not sync with the master");
            for (int i = 0; i < opts_.sentinels; ++i) {
                const int port = free_port();
                sentinel_ports_.push_back(port);
                sentinels_.push_back(start_sentinel(i, port));
            }
            // Every Sentinel knows the replica and, with several, the others, before a test relies on it.
            for (int port : sentinel_ports_) {
                const bool ready = poll_until(
                    [&] {
                        const std::string r = sentinel(port, {"SENTINEL", "REPLICAS", opts_.master_name});
                        const std::string s = sentinel(port, {"SENTINEL", "SENTINELS", opts_.master_name});
                        return r.find(std::to_string(replica_port_)) != std::string::npos &&
                               count_names(s) >= opts_.sentinels - 1;
                    },
                    std::chrono::seconds(30));
                if (!ready) throw std::runtime_error("a Sentinel did not discover the replica and its peers");
            }
        } catch (...) {
            stop_all();
            throw;
        }
    }
    ~RedisGroup() { stop_all(); }
    RedisGroup(const RedisGroup&) = delete;
    RedisGroup& operator=(const RedisGroup&) = delete;

    const Options& options() const { return opts_; }
    int master_port() const { return master_port_; }
    int replica_port() const { return replica_port_; }
    const std::vector<int>& sentinel_ports() const { return sentinel_ports_; }
    // "127.0.0.1:p1,127.0.0.1:p2,..." for DUNMERE_REDIS_SENTINELS.
    std::string sentinel_list() const {
        std::string out;
        for (int p : sentinel_ports_)
            out += (out.empty() ? "" : ",") + std::string("127.0.0.1:") + std::to_string(p);
        return out;
    }

    std::string server(int port, const std::vector<std::string>& args) const {
        return redis_try(port, opts_.password, args);
    }
    std::string sentinel(int port, const std::vector<std::string>& args) const {
        return redis_try(port, opts_.sentinel_password, args);
    }
    // The port the Sentinel on `sentinel_port` names for the master, or 0.
    int named_master_port(int sentinel_port) const {
        const std::string a =
            sentinel(sentinel_port, {"SENTINEL", "GET-MASTER-ADDR-BY-NAME", opts_.master_name});
        const auto blank = a.find(' ');
        return blank == std::string::npos ? 0 : std::atoi(a.c_str() + blank + 1);
    }

    // The server on `port` ends at once (SIGKILL), as a crashed machine's would.
    void kill_server(int port) {
        for (auto& s : servers_) {
            if (s.port == port && s.proc) {
                ::kill(s.proc->pid(), SIGKILL);
                s.proc->wait_exit(std::chrono::seconds(10));
                s.proc.reset();
            }
        }
    }
    // Starts a killed server again from its configuration: same port, no data.
    void restart_server(int port) {
        for (auto& s : servers_) {
            if (s.port == port && !s.proc) {
                s.proc = std::make_unique<ServiceProcess>("/usr/bin/redis-server",
                                                          std::vector<std::string>{s.conf},
                                                          std::map<std::string, std::string>{});
                if (!s.proc->wait_ready(port, std::chrono::seconds(10)))
                    throw std::runtime_error("redis-server did not start again: " + s.proc->out());
            }
        }
    }
    pid_t server_pid(int port) const {
        for (const auto& s : servers_)
            if (s.port == port && s.proc) return s.proc->pid();
        return -1;
    }

private:
    struct Node {
        int port = 0;
        std::unique_ptr<ServiceProcess> proc;
        std::string conf;
    };

    static int count_names(const std::string& sentinels_reply) {
        int n = 0;
        for (std::size_t at = 0; (at = sentinels_reply.find("name ", at)) != std::string::npos; ++at) ++n;
        return n;
    }

    bool replica_linked(int port) const {
        return server(port, {"INFO", "replication"}).find("master_link_status:up") != std::string::npos;
    }

    // A configuration file keeps the passwords out of the process list.
    std::string write_conf(const std::string& name, const std::string& text) const {
        const std::string path = dir_ + "/" + name + ".conf";
        const mode_t old = ::umask(077);
        std::ofstream(path) << text;
        ::umask(old);
        return path;
    }

    Node start_server(const std::string& name, int port, int master) {
        std::string conf = "bind 127.0.0.1\nport " + std::to_string(port) +
                           "\nsave \"\"\nappendonly no\ndir " + dir_ + "\ndbfilename " + name + ".rdb\n" +
                           // A replica syncs at once rather than after the default 5 s.
                           "repl-diskless-sync-delay 0\n";
        if (!opts_.password.empty())
            conf += "requirepass " + opts_.password + "\nmasterauth " + opts_.password + "\n";
        if (master != 0) conf += "replicaof 127.0.0.1 " + std::to_string(master) + "\n";
        const std::string path = write_conf(name, conf);
        Node n{port,
               std::make_unique<ServiceProcess>("/usr/bin/redis-server", std::vector<std::string>{path},
                                                std::map<std::string, std::string>{}),
               path};
        if (!n.proc->wait_ready(port, std::chrono::seconds(10)))
            throw std::runtime_error("redis-server " + name + " did not start: " + n.proc->out());
        return n;
    }

    Node start_sentinel(int index, int port) {
        const std::string& m = opts_.master_name;
        std::string conf = "bind 127.0.0.1\nport " + std::to_string(port) + "\ndir " + dir_ + "\n";
        if (!opts_.sentinel_password.empty())
            conf += "requirepass " + opts_.sentinel_password + "\nsentinel sentinel-pass " +
                    opts_.sentinel_password + "\n";
        conf += "sentinel monitor " + m + " 127.0.0.1 " + std::to_string(master_port_) + " " +
                std::to_string(opts_.quorum) + "\n";
        if (!opts_.password.empty()) conf += "sentinel auth-pass " + m + " " + opts_.password + "\n";
        conf += "sentinel down-after-milliseconds " + m + " " + std::to_string(opts_.down_after_ms) + "\n";
        conf += "sentinel failover-timeout " + m + " 10000\nsentinel parallel-syncs " + m + " 1\n";
        const std::string path = write_conf("sentinel-" + std::to_string(index), conf);
        Node n{port,
               std::make_unique<ServiceProcess>("/usr/bin/redis-sentinel", std::vector<std::string>{path},
                                                std::map<std::string, std::string>{}),
               path};
        if (!n.proc->wait_ready(port, std::chrono::seconds(10)))
            throw std::runtime_error("redis-sentinel did not start: " + n.proc->out());
        return n;
    }

    void stop_all() {
        for (auto* group : {&sentinels_, &servers_}) {
            for (auto& n : *group)
                if (n.proc) n.proc->stop(SIGTERM, std::chrono::seconds(10));
            group->clear();
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    Options opts_;
    std::string dir_;
    int master_port_ = 0, replica_port_ = 0;
    std::vector<int> sentinel_ports_;
    std::vector<Node> servers_, sentinels_;
};

}  // namespace brimvale::test
