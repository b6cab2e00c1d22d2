#include "redis/client.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cctype>
#include <cerrno>
#include <deque>
#include <exception>
#include <string_view>
#include <utility>

#include "util/metrics.hpp"

namespace brimvale::redis {

namespace {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr int keepalive_seconds = 300;

// The client's text for a failed socket operation: the usual lower-case system texts, "EOF" for an
// orderly close by the server and "i/o timeout" when a deadline expired.
std::string cause(const error_code& ec) {
    if (ec == beast::error::timeout) return "i/o timeout";
    if (ec == asio::error::eof) return "EOF";
    std::string msg = ec.message();
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return msg;
}

std::string endpoint_text(const tcp::endpoint& ep) {
    const auto addr = ep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
    return fmt::format("{}:{}", addr.to_string(), ep.port());
}

// Probes every five minutes keep half-open connections (a vanished server, a dropped NAT entry)
// from sitting in the pool until a command runs into them.
void enable_keepalive(tcp::socket& sock) {
    error_code ec;
    sock.set_option(tcp::socket::keep_alive(true), ec);
    if (ec) return;
    const int secs = keepalive_seconds;
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// An idle connection has nothing to read. EOF (the server restarted or dropped us) or stray bytes
// mean it must not carry another command; checking costs one non-blocking syscall and spares the
// command a certain failure.
bool idle_socket_sound(tcp::socket& sock) {
    char byte;
    const ssize_t n = ::recv(sock.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

struct Conn {
    explicit Conn(const asio::any_io_executor& ex) : stream(ex) {}

    beast::tcp_stream stream;
    Reader reader;
    Clock::time_point last_used{};
    std::string path;  // "local->remote", for error texts
    Address server;    // the master it was opened to, when Sentinels name the master
    std::array<char, 16 * 1024> buf{};
};

// A command waiting for a pooled connection: the pool either hands it a connection, or grants it
// the right to open one (a slot freed by a dropped connection), or lets its timer run out.
struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : timer(ex) {}

    asio::steady_timer timer;
    Conn* conn = nullptr;
    bool slot = false;
};

// Writes one command and reads its one reply. Any failure here leaves the connection unusable.
asio::awaitable<util::Result<Reply>> roundtrip(Conn* c, std::string payload,
                                               std::chrono::milliseconds write_timeout,
                                               std::chrono::milliseconds read_timeout) {
    // A command fits the socket's send buffer nearly always: written at once, it needs no
    // write time-out armed and disarmed around it. What does not fit goes the timed way.
    auto& sock = c->stream.socket();
    error_code nec;
    if (!sock.non_blocking()) sock.non_blocking(true, nec);
    std::size_t at_once = 0;
    if (!nec) at_once = sock.write_some(asio::buffer(payload), nec);
    if (nec && nec != asio::error::would_block && nec != asio::error::try_again)
        co_return util::fail(fmt::format("write tcp {}: {}", c->path, cause(nec)));
    if (at_once < payload.size()) {
        c->stream.expires_after(write_timeout);
        auto [wec, written] = co_await asio::async_write(
            c->stream, asio::buffer(payload.data() + at_once, payload.size() - at_once), use_tuple);
        if (wec) co_return util::fail(fmt::format("write tcp {}: {}", c->path, cause(wec)));
    }

    // One deadline for the whole reply, however many reads it takes.
    c->stream.expires_after(read_timeout);
    Reply reply;
    for (;;) {
        const auto state = c->reader.next(reply);
        if (state == Reader::State::reply) break;
        if (state == Reader::State::broken) {
            co_return util::fail(
                fmt::format("redis: protocol error from {}: {}", c->path, c->reader.error()));
        }
        auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(c->buf), use_tuple);
        if (rec) co_return util::fail(fmt::format("read tcp {}: {}", c->path, cause(rec)));
        c->reader.feed(c->buf.data(), n);
    }
    c->stream.expires_never();
    co_return reply;
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, Options o)
        : ex(std::move(executor)),
          opts(std::move(o)),
          addr(fmt::format("{}:{}", opts.host, opts.port)),
          roster(opts.sentinels),
          sweep_timer(ex) {}

    asio::any_io_executor ex;
    Options opts;
    std::string addr;  // "host:port", as errors name the server

    // Only when Sentinels name the master.
    SentinelRoster roster;
    MasterTracker master;
    bool via_sentinels() const noexcept { return !opts.sentinels.empty(); }
    // A connection to a server that is no longer taken for the master carries no more commands.
    bool outdated(const Conn* c) const { return via_sentinels() && !master.serves(c->server); }

    std::vector<std::unique_ptr<Conn>> conns;  // every established connection, idle or busy
    std::vector<Conn*> idle;                   // most recently used last
    std::size_t open = 0;                      // slots taken: established, dialing, or promised
    std::deque<std::shared_ptr<Waiter>> waiters;
    std::uint64_t dialed = 0;
    bool closed = false;
    // Failed commands, written here and read by metrics scrapes on another thread.
    util::metrics::OwnedCounter errors;

    asio::steady_timer sweep_timer;
    bool sweeping = false;

    // Gives a freed slot to the first waiting command, which then opens its own connection.
    void drop_slot() {
        if (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            w->slot = true;
            w->timer.cancel();
            return;
        }
        --open;
    }

    void discard(Conn* c) {
        error_code ec;
        c->stream.socket().close(ec);
        std::erase(idle, c);
        std::erase_if(conns, [c](const std::unique_ptr<Conn>& p) { return p.get() == c; });
        drop_slot();
    }

    // A connection that served its command cleanly goes to the first waiter, else to the idle list.
    void give_back(Conn* c) {
        if (closed || c->reader.buffered() != 0 || outdated(c)) {
            // Bytes beyond the reply mean the stream no longer lines up with our commands; a
            // connection to a server no longer taken for the master must not serve another.
            discard(c);
            return;
        }
        c->last_used = Clock::now();
        if (!waiters.empty()) {
            auto w = std::move(waiters.front());
            waiters.pop_front();
            w->conn = c;
            w->timer.cancel();
            return;
        }
        idle.push_back(c);
    }

    bool stale(const Conn* c, Clock::time_point now) const { return now - c->last_used >= opts.idle_timeout; }

    void close_stale() {
        const auto now = Clock::now();
        std::vector<Conn*> old;
        for (Conn* c : idle) {
            if (stale(c, now)) old.push_back(c);
        }
        for (Conn* c : old) discard(c);
    }

    void close() {
        if (closed) return;
        closed = true;
        sweep_timer.cancel();
        const std::vector<Conn*> idle_now = idle;
        for (Conn* c : idle_now) discard(c);
        // Busy connections are shut so their commands end now; their owners drop them afterwards.
        for (auto& c : conns) c->stream.close();
        auto woken = std::move(waiters);
        waiters.clear();
        for (auto& w : woken) w->timer.cancel();
    }

    void start_sweep() {
        if (sweeping || closed) return;
        sweeping = true;
        asio::co_spawn(ex, sweep(shared_from_this()), asio::detached);
    }

    static asio::awaitable<void> sweep(std::shared_ptr<Impl> self) {
        // The loop ends when the pool is empty, so an unused client leaves nothing pending on its
        // executor; the next connection starts it again.
        while (!self->closed && self->open > 0) {
            self->sweep_timer.expires_after(self->opts.idle_check_interval);
            co_await self->sweep_timer.async_wait(use_tuple);
            if (self->closed) break;
            self->close_stale();
        }
        self->sweeping = false;
    }

    // Owns a connection taken from the pool for one command. Unless the command hands it back as
    // healthy, the connection is dropped, also when the coroutine is torn down mid-command.
    class Lease {
    public:
        Lease(std::shared_ptr<Impl> impl, Conn* c) : impl_(std::move(impl)), conn_(c) {}
        Lease(Lease&& o) noexcept : impl_(std::move(o.impl_)), conn_(std::exchange(o.conn_, nullptr)) {}
        Lease& operator=(Lease&&) = delete;
        ~Lease() {
            if (conn_ != nullptr) impl_->discard(conn_);
        }

        Conn* get() const noexcept { return conn_; }
        void give_back() { impl_->give_back(std::exchange(conn_, nullptr)); }

    private:
        std::shared_ptr<Impl> impl_;
        Conn* conn_;
    };

    static asio::awaitable<util::Result<std::unique_ptr<Conn>>> reach(std::shared_ptr<Impl> self,
                                                                      std::string host, std::int64_t port,
                                                                      std::string name,
                                                                      Clock::time_point deadline);
    static asio::awaitable<util::Result<std::unique_ptr<Conn>>> connect(std::shared_ptr<Impl> self);
    static asio::awaitable<util::Result<MasterAnswer>> ask(std::shared_ptr<Impl> self, Address sentinel,
                                                           Clock::time_point deadline);
    static asio::awaitable<util::Result<Address>> discover(std::shared_ptr<Impl> self,
                                                           Clock::time_point deadline,
                                                           std::optional<Address> refused);
    static asio::awaitable<util::Result<std::unique_ptr<Conn>>> open_master(std::shared_ptr<Impl> self,
                                                                            Address master,
                                                                            Clock::time_point deadline);
    static asio::awaitable<util::Result<std::unique_ptr<Conn>>> connect_via_sentinels(
        std::shared_ptr<Impl> self);
    static asio::awaitable<util::Result<Conn*>> dial(std::shared_ptr<Impl> self);
    static asio::awaitable<util::Result<Conn*>> acquire(std::shared_ptr<Impl> self);
    static asio::awaitable<util::Result<Reply>> exec(std::shared_ptr<Impl> self,
                                                     std::vector<std::string> args);
    static asio::awaitable<util::Result<std::optional<std::string>>> get(std::shared_ptr<Impl> self,
                                                                         std::string key);
    static asio::awaitable<util::Status> ping(std::shared_ptr<Impl> self);
};

// Resolves host and connects before `deadline`; `name` ("host:port") is how errors name the server.
asio::awaitable<util::Result<std::unique_ptr<Conn>>> Client::Impl::reach(std::shared_ptr<Impl> self,
                                                                         std::string host,
                                                                         std::int64_t port_number,
                                                                         std::string name,
                                                                         Clock::time_point deadline) {
    if (port_number < 0 || port_number > 65535)
        co_return util::fail(fmt::format("dial tcp {}: invalid port", name));
    const auto port = static_cast<unsigned short>(port_number);

    std::vector<tcp::endpoint> endpoints;
    error_code aec;
    const auto literal = asio::ip::make_address(host, aec);
    if (!aec) {
        endpoints.emplace_back(literal, port);
    } else {
        tcp::resolver resolver(self->ex);
        auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), use_tuple);
        if (rec) co_return util::fail(fmt::format("dial tcp: lookup {}: {}", host, cause(rec)));
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        if (endpoints.empty()) co_return util::fail(fmt::format("dial tcp: lookup {}: no such host", host));
    }

    auto conn = std::make_unique<Conn>(self->ex);
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) co_return util::fail(fmt::format("dial tcp {}: i/o timeout", name));
    conn->stream.expires_after(left);
    auto [cec, ep] = co_await conn->stream.async_connect(endpoints, use_tuple);
    if (cec) {
        if (cec == beast::error::timeout) co_return util::fail(fmt::format("dial tcp {}: i/o timeout", name));
        co_return util::fail(fmt::format("dial tcp {}: connect: {}", name, cause(cec)));
    }
    conn->stream.expires_never();

    auto& sock = conn->stream.socket();
    enable_keepalive(sock);
    error_code nec;
    sock.set_option(tcp::no_delay(true), nec);  // every command is one write: send it at once
    error_code lec;
    const auto local = sock.local_endpoint(lec);
    conn->path = lec ? endpoint_text(ep) : fmt::format("{}->{}", endpoint_text(local), endpoint_text(ep));
    co_return conn;
}

namespace {
// AUTH <password> when there is one. A refusal fails with the server's text, which never repeats
// the password.
asio::awaitable<util::Status> authenticate(Conn* c, const std::string& password,
                                           std::chrono::milliseconds write_timeout,
                                           std::chrono::milliseconds read_timeout) {
    if (password.empty()) co_return util::Status{};
    const std::array<std::string_view, 2> auth{"AUTH", password};
    auto reply = co_await roundtrip(c, encode_command(auth), write_timeout, read_timeout);
    if (!reply) co_return util::fail(std::move(reply).error());
    if (reply->type == ReplyType::error) co_return util::fail(std::move(reply->str));
    co_return util::Status{};
}

// What is left of `limit` before `deadline` (at least a millisecond, so a late step fails by its
// own time-out rather than never starting).
std::chrono::milliseconds within(std::chrono::milliseconds limit, Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), limit);
}
}  // namespace

asio::awaitable<util::Result<std::unique_ptr<Conn>>> Client::Impl::connect(std::shared_ptr<Impl> self) {
    const Options& o = self->opts;
    auto conn = co_await reach(self, o.host, o.port, self->addr, Clock::now() + o.connect_timeout);
    if (!conn) co_return util::fail(std::move(conn).error());
    if (auto st = co_await authenticate(conn->get(), o.password, o.write_timeout, o.read_timeout); !st)
        co_return util::fail(std::move(st).error());
    co_return std::move(*conn);
}

asio::awaitable<util::Result<MasterAnswer>> Client::Impl::ask(std::shared_ptr<Impl> self, Address sentinel,
                                                              Clock::time_point deadline) {
    const Options& o = self->opts;
    auto conn = co_await reach(self, sentinel.host, sentinel.port, sentinel.text(), deadline);
    if (!conn) co_return util::fail(std::move(conn).error());
    if (auto st = co_await authenticate(conn->get(), o.sentinel_password, within(o.write_timeout, deadline),
                                        within(o.read_timeout, deadline));
        !st)
        co_return util::fail(std::move(st).error());
    const std::array<std::string_view, 3> question{"SENTINEL", "get-master-addr-by-name", o.master_name};
    auto reply = co_await roundtrip(conn->get(), encode_command(question), within(o.write_timeout, deadline),
                                    within(o.read_timeout, deadline));
    if (!reply) co_return util::fail(std::move(reply).error());
    // The connection closes on return: Sentinels are asked rarely, so none is kept.
    co_return read_master_answer(*reply);
}

// The first address a Sentinel names wins, unless it is `refused`: the master that just failed. A
// Sentinel that still names it has not yet seen the failover that another may already have made,
// so the others are asked too.
asio::awaitable<util::Result<Address>> Client::Impl::discover(std::shared_ptr<Impl> self,
                                                              Clock::time_point deadline,
                                                              std::optional<Address> refused) {
    // A copy: another connection's question may reorder the roster while this one waits.
    const std::vector<Address> order = self->roster.order();
    std::string failures;
    const auto note = [&failures](const Address& sentinel, std::string_view what) {
        failures += fmt::format("{}{}: {}", failures.empty() ? "" : "; ", sentinel.text(), what);
    };
    for (std::size_t i = 0; i < order.size(); ++i) {
        if (self->closed) co_return util::fail("redis: client is closed");
        const auto now = Clock::now();
        if (now >= deadline) {
            note(order[i], "not asked: the connect time-out ran out");
            continue;
        }
        // The Sentinels not yet asked share the time that is left, so one that never answers leaves
        // time for the others.
        const auto share = now + (deadline - now) / static_cast<long>(order.size() - i);
        auto answer = co_await ask(self, order[i], share);
        if (!answer) {
            note(order[i], answer.error().message());
            continue;
        }
        switch (answer->kind) {
            case MasterAnswer::Kind::address:
                if (answer->address == refused) {
                    note(order[i], fmt::format("still names {}", answer->address.text()));
                    break;
                }
                self->roster.answered(order[i]);
                co_return std::move(answer->address);
            case MasterAnswer::Kind::unknown:
                note(order[i], "watches no master of that name");
                break;
            case MasterAnswer::Kind::malformed:
                note(order[i], answer->why);
                break;
        }
    }
    co_return util::fail(fmt::format("redis: no Sentinel named {} master \"{}\": {}",
                                     refused ? "another" : "the", self->opts.master_name, failures));
}

asio::awaitable<util::Result<std::unique_ptr<Conn>>> Client::Impl::open_master(std::shared_ptr<Impl> self,
                                                                               Address master,
                                                                               Clock::time_point deadline) {
    const Options& o = self->opts;
    const std::string name = master.text();
    auto conn = co_await reach(self, master.host, master.port, name, deadline);
    if (!conn) co_return util::fail(std::move(conn).error());
    if (auto st = co_await authenticate(conn->get(), o.password, o.write_timeout, o.read_timeout); !st)
        co_return util::fail(std::move(st).error());
    // A Sentinel may still name a master it has not yet seen fail over, or one that came back as a
    // replica: only a server that says it is the master is used.
    const std::array<std::string_view, 1> role{"ROLE"};
    auto reply = co_await roundtrip(conn->get(), encode_command(role), o.write_timeout, o.read_timeout);
    if (!reply) co_return util::fail(std::move(reply).error());
    if (reply->type == ReplyType::error)
        co_return util::fail(fmt::format("redis: ROLE at {}: {}", name, reply->str));
    if (read_role(*reply) != Role::master)
        co_return util::fail(fmt::format(
            "redis: {}, named by the Sentinels as the master \"{}\", is not a master", name, o.master_name));
    (*conn)->server = std::move(master);
    co_return std::move(*conn);
}

asio::awaitable<util::Result<std::unique_ptr<Conn>>> Client::Impl::connect_via_sentinels(
    std::shared_ptr<Impl> self) {
    // Finding the master and connecting to it share the connect time-out.
    const auto deadline = Clock::now() + self->opts.connect_timeout;
    std::optional<Address> target = self->master.current();
    if (!target) {
        auto found = co_await discover(self, deadline, std::nullopt);
        if (!found) co_return util::fail(std::move(found).error());
        target = std::move(*found);
    }
    auto conn = co_await open_master(self, *target, deadline);
    if (!conn) {
        // That address does not serve as the master: the Sentinels say where the master is now,
        // and it is not tried a second time.
        self->master.failed(*target);
        auto found = co_await discover(self, deadline, *target);
        if (!found)
            co_return util::fail(fmt::format("{}; {}", conn.error().message(), found.error().message()));
        target = std::move(*found);
        conn = co_await open_master(self, *target, deadline);
        if (!conn) {
            self->master.failed(*target);
            co_return util::fail(std::move(conn).error());
        }
    }
    self->master.confirmed(*target);
    co_return std::move(*conn);
}

asio::awaitable<util::Result<Conn*>> Client::Impl::dial(std::shared_ptr<Impl> self) {
    // The caller holds a slot; it goes back (or to the next waiter) unless a connection fills it.
    util::Result<std::unique_ptr<Conn>> made;
    if (self->via_sentinels()) {
        made = co_await connect_via_sentinels(self);
    } else {
        made = co_await connect(self);
    }
    if (!made) {
        self->drop_slot();
        co_return util::fail(std::move(made).error());
    }
    if (self->closed) {
        self->drop_slot();
        co_return util::fail("redis: client is closed");
    }
    ++self->dialed;
    Conn* c = made->get();
    self->conns.push_back(std::move(*made));
    self->start_sweep();
    co_return c;
}

asio::awaitable<util::Result<Conn*>> Client::Impl::acquire(std::shared_ptr<Impl> self) {
    if (self->closed) co_return util::fail("redis: client is closed");
    const auto now = Clock::now();
    while (!self->idle.empty()) {
        Conn* c = self->idle.back();
        self->idle.pop_back();
        if (!self->stale(c, now) && !self->outdated(c) && idle_socket_sound(c->stream.socket())) co_return c;
        self->discard(c);
    }
    if (self->open < self->opts.pool_size) {
        ++self->open;
        co_return co_await dial(self);
    }

    auto w = std::make_shared<Waiter>(self->ex);
    self->waiters.push_back(w);
    w->timer.expires_after(self->opts.pool_timeout);
    co_await w->timer.async_wait(use_tuple);
    // The timer may have expired just as the pool served us: what we were given counts, not why
    // the wait ended.
    if (w->conn != nullptr) co_return w->conn;
    if (w->slot) co_return co_await dial(self);
    std::erase(self->waiters, w);
    if (self->closed) co_return util::fail("redis: client is closed");
    co_return util::fail("redis: connection pool timeout");
}

asio::awaitable<util::Result<Reply>> Client::Impl::exec(std::shared_ptr<Impl> self,
                                                        std::vector<std::string> args) {
    try {
        const std::vector<std::string_view> views(args.begin(), args.end());
        std::string payload = encode_command(views);

        auto taken = co_await acquire(self);
        if (!taken) {
            self->errors.add();
            co_return util::fail(std::move(taken).error());
        }
        Lease lease(self, *taken);

        auto reply = co_await roundtrip(lease.get(), std::move(payload), self->opts.write_timeout,
                                        self->opts.read_timeout);
        if (!reply) {
            self->errors.add();
            if (self->closed) co_return util::fail("redis: client is closed");
            // The master may be gone: the next connection asks the Sentinels first.
            if (self->via_sentinels()) self->master.failed(lease.get()->server);
            co_return util::fail(std::move(reply).error());
        }
        if (reply->type == ReplyType::error && self->via_sentinels() && says_not_master(reply->str)) {
            // A demoted master: this connection and every other one to it are dropped (the lease
            // drops this one), and the Sentinels are asked where the master is now.
            self->master.failed(lease.get()->server);
            self->errors.add();
            co_return util::fail(std::move(reply->str));
        }
        lease.give_back();
        if (reply->type == ReplyType::error) {
            self->errors.add();
            co_return util::fail(std::move(reply->str));
        }
        co_return std::move(*reply);
    } catch (const std::exception& e) {
        self->errors.add();
        co_return util::fail(fmt::format("redis: {}", e.what()));
    }
}

asio::awaitable<util::Result<std::optional<std::string>>> Client::Impl::get(std::shared_ptr<Impl> self,
                                                                            std::string key) {
    std::vector<std::string> args{"GET", std::move(key)};
    auto reply = co_await exec(self, std::move(args));
    if (!reply) co_return util::fail(std::move(reply).error());
    if (reply->type == ReplyType::nil) co_return std::optional<std::string>{};
    if (reply->type != ReplyType::string) {
        self->errors.add();
        co_return util::fail(fmt::format("redis: unexpected {} reply to GET", type_name(reply->type)));
    }
    co_return std::optional<std::string>(std::move(reply->str));
}

asio::awaitable<util::Status> Client::Impl::ping(std::shared_ptr<Impl> self) {
    std::vector<std::string> args{"PING"};
    auto reply = co_await exec(self, std::move(args));
    if (!reply) co_return util::fail(std::move(reply).error());
    if (reply->type != ReplyType::status) {
        self->errors.add();
        co_return util::fail(fmt::format("redis: unexpected {} reply to PING", type_name(reply->type)));
    }
    co_return util::Status{};
}

Client::Client(asio::any_io_executor ex, Options opts)
    : impl_(std::make_shared<Impl>(std::move(ex), std::move(opts))) {}

Client::~Client() {
    // The destructor may run on a thread other than the executor's (process end), so the
    // connections are closed on the executor; coroutines still suspended keep the Impl alive.
    auto impl = std::move(impl_);
    asio::post(impl->ex, [impl] { impl->close(); });
}

asio::awaitable<util::Result<std::optional<std::string>>> Client::get(std::string key) {
    return Impl::get(impl_, std::move(key));
}

asio::awaitable<util::Status> Client::ping() { return Impl::ping(impl_); }

asio::awaitable<util::Result<Reply>> Client::command(std::vector<std::string> args) {
    return Impl::exec(impl_, std::move(args));
}

Stats Client::stats() const { return Stats{impl_->open, impl_->idle.size(), impl_->dialed}; }

std::uint64_t Client::errors() const noexcept { return impl_->errors.value(); }

void Client::close() { impl_->close(); }

}  // namespace brimvale::redis
