// The server in process on 127.0.0.1, two workers, driven over real sockets by a small blocking
// client, so every byte on the wire is the test's choice.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/metrics_listener.hpp"
#include "http/server.hpp"
#include "util/logging.hpp"

namespace brimvale::http {
namespace {

using namespace std::chrono_literals;
using Response = bhttp::response<bhttp::string_body>;

// ---------------------------------------------------------------------------------------------
// A blocking client over a plain socket, with every wait bounded.

class Client {
public:
    // Reports failure as nullopt, so a test can also assert that nothing listens on a port. Tests
    // that need a connection go through open, which throws.
    static std::optional<Client> connect(std::uint16_t port) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return std::nullopt;
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // No Client owns the descriptor yet, so this path has to close it itself.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return std::nullopt;
        }
        return Client(fd);
    }
    static Client open(std::uint16_t port) {
        auto c = connect(port);
        if (!c) throw std::runtime_error("connect failed");
        // The declared move constructor removes copying, so the client has to be moved out of the
        // optional.
        return std::move(*c);
    }

    // The source is left with -1, which its destructor skips, so the descriptor is closed once.
    // Moving a client into a shorter-lived one is also how a test ends a connection early.
    Client(Client&& o) noexcept
        : fd_(std::exchange(o.fd_, -1)), pending_(std::move(o.pending_)), eof_(o.eof_) {}
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }

    // Loops because the kernel may take only part of the bytes. False means the connection failed
    // before everything was handed over, not that the server refused the request.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // Without MSG_NOSIGNAL, writing to a connection the server has closed would kill the
            // test process with SIGPIPE.
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The next complete response; nullopt when the connection ended first or time ran out.
    std::optional<Response> read(std::chrono::milliseconds timeout = 5s, bool head = false) {
        // Each call starts a fresh parser on the bytes kept in pending_, so pipelined responses
        // come out one per call. A partly received response lives only in this parser: after a
        // time-out its bytes are gone and the next call cannot resume it.
        bhttp::response_parser<bhttp::string_body> parser;
        // With eager set, one put goes on from the header into the body instead of stopping
        // between them.
        parser.eager(true);
        // A response to HEAD may announce a length with no body behind it. Without skip the parser
        // would wait for those bytes until the time ran out.
        parser.skip(head);
        // Lifts the parser's own body limit, so the size of an answer is only judged by the tests.
        parser.body_limit(boost::none);
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!pending_.empty()) {
                boost::system::error_code ec;
                auto n = parser.put(boost::asio::buffer(pending_), ec);
                // Consumed bytes are dropped before the error is looked at, since a put that needs
                // more input may still have used some of them.
                pending_.erase(0, n);
                if (ec == bhttp::error::need_more) break;
                if (ec) {
                    ADD_FAILURE() << "malformed response: " << ec.message();
                    return std::nullopt;
                }
                if (parser.is_done()) return parser.release();
                // No progress and no error: leave the loop and receive more rather than spin on
                // the same bytes.
                if (n == 0) break;
            }
            if (eof_) {
                // The connection ended between responses, which is a plain "no answer" and not a
                // malformed one.
                if (!parser.got_some()) return std::nullopt;
                boost::system::error_code ec;
                // A body without a length ends with the connection, so the parser is told about
                // the end and may then be complete. A response cut short gives an error here and
                // reads as nullopt.
                parser.put_eof(ec);
                if (!ec && parser.is_done()) return parser.release();
                return std::nullopt;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Whether the server ends the connection within `timeout`; bytes that arrive meanwhile are kept.
    bool closed(std::chrono::milliseconds timeout = 3s) {
        // One deadline covers the whole wait, so a server that keeps sending cannot extend it. A
        // reset counts as closed, just like an orderly end.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!eof_)
            if (!fill(deadline)) return false;
        return true;
    }

    // Bytes received but not yet parsed. After closed() returned true, an empty string proves that
    // the server sent nothing more.
    const std::string& pending() const { return pending_; }

private:
    explicit Client(int fd) : fd_(fd) {}

    // False means that time ran out or poll failed. The end of the connection returns true with
    // eof_ set, so callers have to look at eof_ before waiting again.
    bool fill(std::chrono::steady_clock::time_point deadline) {
        // The cast truncates, so less than a millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[65536];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            eof_ = true;  // orderly close or reset
        } else {
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// Each extra header must bring its own "\r\n", because the blank line that ends the header block
// follows directly.
std::string get(std::string_view target, std::string_view extra_headers = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", target, extra_headers);
}

// The length is taken from the body and written even when it is 0. Tests that need a missing or
// wrong length spell out the request themselves.
std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
    return fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nContent-Length: {}\r\n{}\r\n{}", target,
                       body.size(), extra_headers, body);
}

std::string chunked(std::string_view target, const std::vector<std::string>& chunks) {
    std::string out =
        fmt::format("POST {} HTTP/1.1\r\nHost: test\r\nTransfer-Encoding: chunked\r\n\r\n", target);
    // Sizes are hexadecimal, so 70000 bytes are announced as "11170". An empty string in the list
    // would be written as the zero chunk and end the body early.
    for (const auto& c : chunks) out += fmt::format("{:x}\r\n{}\r\n", c.size(), c);
    out += "0\r\n\r\n";
    return out;
}

// ---------------------------------------------------------------------------------------------
// The server under test with its routes, one global step and captured log output.

struct Probe {
    // Handlers change these on the two worker threads while the test thread reads them, hence the
    // atomics.
    std::atomic<int> step_runs{0};
    // Counted by the GET /api/x handler alone; the other routes leave it as it is.
    std::atomic<int> handler_runs{0};
    std::atomic<int> smuggled{0};
    // Lets a test wait until the slow handler really runs before it shuts the server down.
    std::atomic<bool> slow_started{false};
    std::atomic<bool> slow_finished{false};
    // Guards body_error, which as a string cannot be atomic.
    std::mutex mu;
    std::string body_error;
};

// Suspends the coroutine and not the thread, so the worker goes on serving its other connections
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// The fallback is for an absent parameter only. One that is present but no number makes stoul
// throw inside the handler.
std::size_t query_number(const Context& ctx, std::string_view name, std::size_t fallback) {
    auto v = ctx.query_value(name);
    return v ? std::stoul(*v) : fallback;
}

// The handlers keep a reference to the probe, so it has to outlive the server that owns this
// router.
Router test_router(Probe& probe) {
    Router r;
    using bhttp::verb;
    r.add(verb::get, "/api/x", [&probe](Context& ctx) -> asio::awaitable<void> {
        ++probe.handler_runs;
        ctx.respond(bhttp::status::ok, "text/plain", "x:" + ctx.query_value("i").value_or(""));
        co_return;
    });
    r.add(verb::get, "/api/x/:id", [](Context& ctx) -> asio::awaitable<void> {
        ctx.respond(bhttp::status::ok, "text/plain", "id:" + std::string(ctx.param("id")));
        co_return;
    });
    r.add(verb::post, "/api/x", [&probe](Context& ctx) -> asio::awaitable<void> {
        // The limit comes from the query, so one route serves both the accepted and the refused
        // body tests; without it 1 MiB applies.
        auto body = co_await ctx.read_body(query_number(ctx, "limit", 1 << 20));
        if (!body) {
            {
                // Stored as well as sent, because after a read time-out the connection is closed
                // and the client never sees the text.
                std::lock_guard lock(probe.mu);
                probe.body_error = body.error().message();
            }
            ctx.respond(bhttp::status::payload_too_large, "text/plain", body.error().message());
            co_return;
        }
        ctx.respond(bhttp::status::ok, "application/octet-stream", std::move(*body));
    });
    r.add(verb::post, "/api/stream", [](Context& ctx) -> asio::awaitable<void> {
        std::string collected;
        int pieces = 0;
        // Without the parameter the sink can never reach the limit, so it accepts everything.
        auto fail_after = query_number(ctx, "fail_after", SIZE_MAX);
        auto st = co_await ctx.read_body_stream(
            [&](std::string_view piece) -> util::Status {
                ++pieces;
                collected.append(piece);
                // Checked after appending, so the piece that crosses the limit is already counted
                // and collected when the sink reports failure.
                if (collected.size() > fail_after) return util::fail("sink full");
                return {};
            },
            query_number(ctx, "limit", 1 << 20));
        // The counters and the error stand before the first '|', the collected bytes after it. The
        // streaming test splits the text there.
        ctx.respond(st ? bhttp::status::ok : bhttp::status::bad_request, "text/plain",
                    fmt::format("pieces:{} consumed:{} err:{}|{}", pieces, ctx.body_consumed(),
                                st ? "" : st.error().message(), collected));
    });
    r.add(verb::post, "/api/ignore", [](Context& ctx) -> asio::awaitable<void> {
        ctx.respond(bhttp::status::ok, "text/plain", "ignored");
        co_return;
    });
    r.add(verb::get, "/api/throw", [](Context&) -> asio::awaitable<void> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine. Without it the exception would leave
        // the call itself, not the awaiting of its result.
        co_return;
    });
    r.add(verb::get, "/api/respond-then-throw", [](Context& ctx) -> asio::awaitable<void> {
        // The answer is in place before the throw, to tell a fault with a response from one
        // without.
        ctx.respond(bhttp::status::accepted, "text/plain", "partial");
        throw std::logic_error("late");
        co_return;
    });
    r.add(verb::get, "/api/slow", [&probe](Context& ctx) -> asio::awaitable<void> {
        probe.slow_started = true;
        co_await sleep_for(std::chrono::milliseconds(query_number(ctx, "ms", 0)));
        ctx.respond(bhttp::status::ok, "text/plain", "slow");
        // Set after the answer was handed over, so a test that sees it knows that the handler got
        // through its whole body.
        probe.slow_finished = true;
    });
    r.add(verb::get, "/api/errors", [](Context& ctx) -> asio::awaitable<void> {
        ctx.errors.push_back("first problem");
        ctx.errors.push_back("second problem");
        ctx.respond(bhttp::status::ok, "text/plain", "");
        co_return;
    });
    // Stands for a request hidden in another one's body; its counter shows whether the server ever
    // treated such bytes as a request.
    r.add(verb::get, "/smuggled", [&probe](Context& ctx) -> asio::awaitable<void> {
        ++probe.smuggled;
        ctx.respond(bhttp::status::ok, "text/plain", "smuggled");
        co_return;
    });
    r.add(verb::get, "/api/big", [](Context& ctx) -> asio::awaitable<void> {
        ctx.respond(bhttp::status::ok, "application/octet-stream",
                    std::string(query_number(ctx, "bytes", 0), 'b'));
        co_return;
    });
    // A body left in memory the handler hands over; the holder wipes it when let go, so bytes sent
    // after the server let go too early arrive as zeros. "replace" answers again with a text.
    r.add(verb::get, "/api/held", [](Context& ctx) -> asio::awaitable<void> {
        struct Holder {
            std::string bytes;
            ~Holder() { std::fill(bytes.begin(), bytes.end(), '\0'); }
        };
        auto held = std::make_shared<Holder>();
        held->bytes.resize(query_number(ctx, "bytes", 0));
        // A repeating alphabet makes every position predictable, so shifted or missing bytes show
        // up, as do the zeros of a wiped holder.
        for (std::size_t i = 0; i < held->bytes.size(); ++i) held->bytes[i] = static_cast<char>('a' + i % 26);
        // Taken before the pointer is moved away. The bytes stay where they are, since moving the
        // shared_ptr does not move the Holder.
        const std::string_view view(held->bytes);
        // Leaves out the first byte, so the body is one byte shorter than asked for and starts
        // with 'b'. This shows that the view is sent and not the holder's whole content. bytes
        // must be at least 1, because substr(1) throws on an empty view.
        ctx.respond(bhttp::status::ok, "image/png", std::move(held), view.substr(1));
        if (ctx.query_value("replace")) ctx.respond(bhttp::status::created, "text/plain", "replaced");
        co_return;
    });
    // Registered only with the slash, for the redirect that adds one.
    r.add(verb::get, "/slash/", [](Context& ctx) -> asio::awaitable<void> {
        ctx.respond(bhttp::status::ok, "text/plain", "slash");
        co_return;
    });
    return r;
}

// Counts its runs; answers 401 and stops for "X-Deny"; throws for "X-Throw".
Handler test_step(Probe& probe) {
    return [&probe](Context& ctx) -> asio::awaitable<void> {
        ++probe.step_runs;
        // Counted first, so step_runs includes the runs that throw or deny.
        if (!ctx.header("X-Throw").empty()) throw std::runtime_error("step failed");
        if (!ctx.header("x-deny").empty()) {
            ctx.respond(bhttp::status::unauthorized, "text/plain", "denied");
            // Ends the chain, so the handler behind this step does not run and cannot replace the
            // 401.
            ctx.stop();
        }
        co_return;
    };
}

class TestServer {
public:
    explicit TestServer(ServerOptions options = {}, bool capture = true) {
        if (capture) {
            options.access_log = [this](std::string line, std::string_view) -> asio::awaitable<void> {
                std::lock_guard lock(mu_);
                access_.push_back(std::move(line));
                co_return;
            };
            options.fault_log = [this](std::string text) {
                std::lock_guard lock(mu_);
                faults_.push_back(std::move(text));
            };
            options.access_log_colour = false;
        }
        server_ =
            std::make_unique<Server>(std::vector<asio::io_context*>{&io_[0], &io_[1]}, test_router(probe),
                                     std::vector<Handler>{test_step(probe)}, std::move(options));
        auto st = server_->listen("127.0.0.1", 0);
        if (!st) throw std::runtime_error(st.error().message());
        server_->start();
        for (int i = 0; i < 2; ++i) threads_[i] = std::thread([this, i] { io_[i].run(); });
    }
    ~TestServer() {
        if (!shut_down_) (void)server_->shutdown(5s);
        guards_[0].reset();
        guards_[1].reset();
        io_[0].stop();
        io_[1].stop();
        for (auto& t : threads_) t.join();
    }

    std::uint16_t port() const { return server_->port(); }
    Client client() const { return Client::open(port()); }
    util::Status shutdown(std::chrono::milliseconds deadline) {
        // Set before the call, so the destructor does not shut down a second time even when this
        // one ran into its deadline.
        shut_down_ = true;
        return server_->shutdown(deadline);
    }

    // Lines are written after the response went out, so a test waits for them.
    std::vector<std::string> access_lines(std::size_t at_least, std::chrono::milliseconds timeout = 3s) {
        // Returns what is there when time runs out, so a caller has to check the count. A short
        // wait for one line also serves to show that none was written.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            {
                std::lock_guard lock(mu_);
                // The lock ends with this inner block; held through the sleep it would keep the
                // workers from adding the lines being waited for.
                if (access_.size() >= at_least || std::chrono::steady_clock::now() > deadline) return access_;
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Returns at once, unlike access_lines, so call it only after something that proves the fault
    // was reported.
    std::vector<std::string> faults() {
        std::lock_guard lock(mu_);
        return faults_;
    }

    // Declared before the contexts and the server, and so destroyed after them, since the handlers
    // refer to it.
    Probe probe;

private:
    // Declared before server_, so the contexts outlive the server that holds pointers to them.
    asio::io_context io_[2];
    // Keep run() from returning while a context has nothing to do.
    asio::executor_work_guard<asio::io_context::executor_type> guards_[2] = {asio::make_work_guard(io_[0]),
                                                                             asio::make_work_guard(io_[1])};
    std::thread threads_[2];
    std::unique_ptr<Server> server_;
    bool shut_down_ = false;
    std::mutex mu_;
    std::vector<std::string> access_, faults_;
};

// Opens a connection for this one request and closes it on return, so nothing here depends on an
// earlier request. Tests of kept connections hold a Client themselves.
std::optional<Response> roundtrip(TestServer& s, const std::string& request, bool head = false) {
    auto c = s.client();
    if (!c.send(request)) return std::nullopt;
    return c.read(5s, head);
}

// A missing Connection header reads as empty and so counts as "keeps open".
bool wants_close(const Response& r) { return boost::beast::iequals(r[bhttp::field::connection], "close"); }

// ---------------------------------------------------------------------------------------------

TEST(HttpServer, AnswersRoutesWithParametersAndQueries) {
    TestServer s;
    // In the query '+' and "%21" decode to a space and '!', which makes the answer "x:a b!" with
    // its six bytes.
    auto r = roundtrip(s, get("/api/x?i=a+b%21"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_EQ(r->body(), "x:a b!");
    EXPECT_EQ((*r)[bhttp::field::content_type], "text/plain");
    EXPECT_EQ((*r)[bhttp::field::content_length], "6");
    EXPECT_FALSE((*r)[bhttp::field::date].empty());

    r = roundtrip(s, get("/api/x/caf%C3%A9%20x"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "id:caf\xc3\xa9 x");
    // Matching sees the decoded path, where an encoded slash is a separator like any other.
    r = roundtrip(s, get("/api/x/a%2Fb"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 404u);
    // All three requests count, the unmatched one included, because the global step also runs when
    // no route is found.
    EXPECT_EQ(s.probe.step_runs, 3);
}

TEST(HttpServer, RedirectsTrailingSlashesWithoutRunningThePipeline) {
    TestServer s;
    struct Case {
        std::string request;
        unsigned status;
        std::string location;
        std::string body;
    };
    // GET is redirected with 301 and POST with 307, which tells the client to repeat the method
    // and the body. The query is carried over as sent, and its '&' is escaped in the HTML but not
    // in Location. A forwarded prefix is cleaned first: "//gw//v1/<b>.x/" becomes "/gw/v1/bx".
    const std::vector<Case> cases = {
        {get("/api/x/?i=1&j=%20"), 301, "/api/x?i=1&j=%20",
         "<a href=\"/api/x?i=1&amp;j=%20\">Moved Permanently</a>.\n\n"},
        {"POST /api/x/?q HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nhi", 307, "/api/x?q", ""},
        {get("/slash"), 301, "/slash/", "<a href=\"/slash/\">Moved Permanently</a>.\n\n"},
        {get("/api/x/", "X-Forwarded-Prefix: //gw//v1/<b>.x/\r\n"), 301, "/gw/v1/bx/api/x",
         "<a href=\"/gw/v1/bx/api/x\">Moved Permanently</a>.\n\n"},
        {get("/api/x/", "X-Deny: 1\r\n"), 301, "/api/x", "<a href=\"/api/x\">Moved Permanently</a>.\n\n"},
    };
    for (const auto& c : cases) {
        auto r = roundtrip(s, c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->result_int(), c.status) << c.request;
        EXPECT_EQ((*r)[bhttp::field::location], c.location) << c.request;
        EXPECT_EQ(r->body(), c.body) << c.request;
    }
    // Not even the case with X-Deny reached the step, so a redirect is decided before the global
    // steps.
    EXPECT_EQ(s.probe.step_runs, 0);
    EXPECT_EQ(s.probe.handler_runs, 0);
    EXPECT_TRUE(s.access_lines(1, 200ms).empty());
}

TEST(HttpServer, UnmatchedPathsAnswerPlain404AfterTheGlobalSteps) {
    TestServer s;
    struct Case {
        std::string request;
        unsigned status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {get("/api/nothing"), 404, "404 page not found"},
        {"PATCH /api/x HTTP/1.1\r\nHost: t\r\n\r\n", 404, "404 page not found"},  // no 405
        {get("/api/%zz"), 404, "404 page not found"},                             // undecodable path
        {get("/API/X"), 404, "404 page not found"},
        {get("/api/nothing", "X-Deny: 1\r\n"), 401, "denied"},  // the step's answer stands
    };
    for (const auto& c : cases) {
        auto r = roundtrip(s, c.request);
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->result_int(), c.status) << c.request;
        EXPECT_EQ(r->body(), c.body) << c.request;
        if (c.status == 404) {
            EXPECT_EQ((*r)[bhttp::field::content_type], "text/plain");
        }
    }
    // One run for each case, the denied one included.
    EXPECT_EQ(s.probe.step_runs, static_cast<int>(cases.size()));
    auto lines = s.access_lines(cases.size());
    ASSERT_EQ(lines.size(), cases.size());
    // Four of the five cases end in 404; the fifth was denied with 401. The lines may come in any
    // order, so they are counted and not compared by position.
    int not_found = 0, patch = 0;
    for (const auto& line : lines) {
        not_found += line.find("| 404 |") != std::string::npos;
        patch += line.find("| 404 |") != std::string::npos &&
                 line.find("| PATCH   \"/api/x\"") != std::string::npos;
    }
    EXPECT_EQ(not_found, 4);
    EXPECT_EQ(patch, 1);
}

TEST(HttpServer, AStepThatStopsEndsTheChain) {
    TestServer s;
    auto r = roundtrip(s, get("/api/x", "X-Deny: yes\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 401u);
    EXPECT_EQ(r->body(), "denied");
    EXPECT_EQ(s.probe.step_runs, 1);
    // The path matches a route, so the zero is owed to the stop and not to a missing handler.
    EXPECT_EQ(s.probe.handler_runs, 0);
}

TEST(HttpServer, HeadGetsTheHeadWithoutABody) {
    TestServer s;
    auto c = s.client();
    ASSERT_TRUE(c.send("HEAD /api/x HTTP/1.1\r\nHost: t\r\n\r\n"));
    // The second argument tells the parser not to wait for the announced 18 bytes.
    auto r = c.read(5s, true);
    ASSERT_TRUE(r);
    // The path is registered for GET only, and HEAD does not fall back to it. The length is that
    // of "404 page not found".
    EXPECT_EQ(r->result_int(), 404u);
    EXPECT_EQ((*r)[bhttp::field::content_length], "18");
    // Had a body been sent, it would now be read as the start of the next response.
    ASSERT_TRUE(c.send(get("/api/x?i=after-head")));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:after-head");
}

TEST(HttpServer, WritesABodyHeldElsewhereWhileItsHolderLives) {
    TestServer s;
    // The bytes /api/held should deliver: offset by one because the handler leaves out the first,
    // so 2 asked for gives the single byte 'b'.
    auto pattern = [](std::size_t n) {
        std::string p(n, '\0');
        for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<char>('a' + (i + 1) % 26);
        return p;
    };
    // The large one does not fit the socket's buffers: its rest goes out after the handler is done.
    for (std::size_t bytes : {std::size_t{2}, std::size_t{100 * 1024}, std::size_t{6 << 20}}) {
        SCOPED_TRACE(bytes);
        auto c = s.client();
        ASSERT_TRUE(c.send(get("/api/held?bytes=" + std::to_string(bytes))));
        auto r = c.read(10s);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200u);
        EXPECT_EQ((*r)[bhttp::field::content_type], "image/png");
        EXPECT_EQ((*r)[bhttp::field::content_length], std::to_string(bytes - 1));
        // Compared as a bool, so that a failure does not print megabytes of text.
        EXPECT_TRUE(r->body() == pattern(bytes - 1)) << "body differs";

        // The connection carries on with the next request.
        ASSERT_TRUE(c.send(get("/api/x?i=after")));
        r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "x:after");
    }
    // A later answer of the usual kind replaces the held body.
    auto r = roundtrip(s, get("/api/held?bytes=1000&replace=1"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 201u);
    EXPECT_EQ(r->body(), "replaced");
}

TEST(HttpServer, FaultGuardAnswers500AndReportsWithCredentialsHidden) {
    TestServer s;
    // The three credential values all contain "secret", so a single search of the report finds a
    // leak of one of them.
    auto r = roundtrip(s, get("/api/throw?x=1",
                              "Cookie: PHPSESSID=secret-cookie\r\nAuthorization: Basic secret-auth\r\n"
                              "X-session: secret-login\r\nX-Trace: visible\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 500u);
    EXPECT_EQ(r->body(), "");
    EXPECT_EQ((*r)[bhttp::field::content_length], "0");
    EXPECT_EQ((*r)[bhttp::field::content_type], "");

    auto lines = s.access_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("| 500 |"), std::string::npos) << lines[0];
    auto faults = s.faults();
    // Waiting for the access line first gives the report time to be there, as faults() itself does
    // not wait.
    ASSERT_EQ(faults.size(), 1u);
    const auto& report = faults[0];
    EXPECT_NE(report.find("GET /api/throw?x=1 HTTP/1.1\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Cookie: *\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Authorization: *\n"), std::string::npos) << report;
    EXPECT_NE(report.find("X-session: *\n"), std::string::npos) << report;
    EXPECT_NE(report.find("X-Trace: visible\n"), std::string::npos) << report;
    EXPECT_NE(report.find("std::runtime_error: boom"), std::string::npos) << report;
    EXPECT_EQ(report.find("secret"), std::string::npos) << report;

    // A response already made stays; a throwing global step is caught the same way.
    r = roundtrip(s, get("/api/respond-then-throw"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 202u);
    EXPECT_EQ(r->body(), "partial");
    r = roundtrip(s, get("/api/x", "X-Throw: 1\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 500u);
    // The step threw on the way to /api/x, so the handler behind it was skipped just as after a
    // stop.
    EXPECT_EQ(s.probe.handler_runs, 0);

    // The server goes on serving, on the same connection too.
    auto c = s.client();
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(c.send(get("/api/throw")));
        auto f = c.read();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->result_int(), 500u);
    }
    ASSERT_TRUE(c.send(get("/api/x?i=ok")));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:ok");
    // One from /api/throw, one from the late throw, one from the step and twenty from the loop.
    EXPECT_EQ(s.faults().size(), 23u);
}

TEST(HttpServer, WritesTheAccessLogLineAfterEachRequest) {
    TestServer s;
    ASSERT_TRUE(roundtrip(s, get("/api/x?i=1")));
    // The first address of the list is expected in the line, in place of the connection's own.
    ASSERT_TRUE(roundtrip(s, get("/api/x", "X-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n")));
    ASSERT_TRUE(roundtrip(s, get("/api/errors")));
    // Requests on different connections may finish their lines in either order.
    auto lines = s.access_lines(3);
    ASSERT_EQ(lines.size(), 3u);
    // An empty result means that no line matched, and the expectation that follows then fails and
    // shows it.
    auto line_with = [&](std::string_view text) {
        for (const auto& l : lines)
            if (l.find(text) != std::string::npos) return l;
        return std::string();
    };
    std::regex pattern(
        R"(\[BRV\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \| {7}127\.0\.0\.1 \| GET     "/api/x\?i=1"
)");
    auto first = line_with("?i=1");
    EXPECT_TRUE(std::regex_match(first, pattern)) << first;
    auto forwarded = line_with("203.0.113.9");
    EXPECT_NE(forwarded.find("|     203.0.113.9 | GET     \"/api/x\"\n"), std::string::npos) << forwarded;
    auto with_errors = line_with("/api/errors");
    ASSERT_NE(with_errors.find('\n'), std::string::npos);
    // The collected errors follow on lines of their own, numbered from 1 in the order they were
    // pushed.
    EXPECT_EQ(with_errors.substr(with_errors.find('\n') + 1),
              "Error #01: first problem\nError #02: second problem\n");
}

TEST(HttpServer, DefaultSinksAreStandardOutputAndError) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        // The inner block destroys the server and joins its threads before the sinks are flushed
        // and the captured text is taken, so no line arrives late.
        TestServer s({}, false);
        ASSERT_TRUE(roundtrip(s, get("/api/x?i=stdout")));
        ASSERT_TRUE(roundtrip(s, get("/api/throw", "Cookie: a=secret\r\n")));
    }
    // The sinks may still hold text of their own, which would be missing from the capture without
    // this.
    util::Sink::out().flush();
    util::Sink::err().flush();
    auto out = testing::internal::GetCapturedStdout();
    auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("| GET     \"/api/x?i=stdout\"\n"), std::string::npos) << out;
    EXPECT_NE(out.find("| 500 |"), std::string::npos) << out;
    EXPECT_NE(err.find("Cookie: *\n"), std::string::npos) << err;
    EXPECT_NE(err.find("boom"), std::string::npos) << err;
    EXPECT_EQ(err.find("secret"), std::string::npos) << err;
}

// Every ambiguous framing is refused with the body holding a second request; that request must
// never be answered.
TEST(HttpServer, RefusesAmbiguousFramingAndNeverServesTheSmuggledRequest) {
    // A complete request placed right behind each body. A server that ended the body at another
    // point than intended could read it as the next request on the connection.
    const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: t\r\n\r\n";
    struct Case {
        std::string name;
        std::string version;
        std::string headers;
        std::string body;
        unsigned status;
    };
    // Contradictory or malformed framing is answered with 400, an unknown transfer coding with
    // 501, also when chunked follows it. Repeating or reordering the headers must not change the
    // verdict, so several cases differ only in that.
    const std::vector<Case> cases = {
        {"TE chunked then CL", "1.1", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n",
         400},
        {"CL then TE chunked", "1.1", "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n",
         400},
        {"TE gzip then CL", "1.1", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n", "ABCD", 400},
        {"CL then TE gzip", "1.1", "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", "ABCD", 400},
        {"TE chunked, gzip", "1.1", "Transfer-Encoding: chunked, gzip\r\n", "", 400},
        {"TE gzip alone", "1.1", "Transfer-Encoding: gzip\r\n", "", 400},
        {"TE chunked then TE gzip", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", "",
         400},
        {"TE chunked twice", "1.1", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "0\r\n\r\n", 400},
        {"TE chunked, chunked", "1.1", "Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n", 400},
        {"TE chunked with a parameter", "1.1", "Transfer-Encoding: chunked;x=1\r\n", "0\r\n\r\n", 400},
        {"TE chunked in HTTP/1.0", "1.0", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", 400},
        {"CL 4 then CL 5", "1.1", "Content-Length: 4\r\nContent-Length: 5\r\n", "ABCD", 400},
        {"CL 5 then CL 4", "1.1", "Content-Length: 5\r\nContent-Length: 4\r\n", "ABCD", 400},
        {"CL list 4, 5", "1.1", "Content-Length: 4, 5\r\n", "ABCD", 400},
        {"CL +4", "1.1", "Content-Length: +4\r\n", "ABCD", 400},
        {"unknown coding", "1.1", "Transfer-Encoding: foo\r\n", "", 501},
        {"unknown coding before chunked", "1.1", "Transfer-Encoding: foo, chunked\r\n", "0\r\n\r\n", 501},
    };
    TestServer s;
    for (const auto& c : cases) {
        auto client = s.client();
        ASSERT_TRUE(client.send("POST /api/ignore HTTP/" + c.version + "\r\nHost: t\r\n" + c.headers +
                                "\r\n" + c.body + smuggled));
        auto r = client.read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->result_int(), c.status) << c.name;
        EXPECT_TRUE(wants_close(*r)) << c.name;
        // Waits for the end of the connection and keeps what arrives until then, so the check on
        // pending() sees a second response if there was one.
        EXPECT_TRUE(client.closed()) << c.name;
        EXPECT_EQ(client.pending(), "") << c.name << ": a second response";
    }
    EXPECT_EQ(s.probe.smuggled, 0);
    // The refused requests did not reach the global step either.
    EXPECT_EQ(s.probe.step_runs, 0);
    for (const auto& line : s.access_lines(1, 200ms))
        EXPECT_EQ(line.find("smuggled"), std::string::npos) << line;

    // With unambiguous framing the same bytes are simply a second, pipelined request.
    for (std::string headers :
         {"Content-Length: 4\r\nContent-Length: 4\r\n", "Transfer-Encoding: gzip, chunked\r\n"}) {
        auto client = s.client();
        // The body has to match its framing: one chunk of four bytes and the final zero chunk, or
        // the four bytes alone.
        std::string body = headers.find("chunked") != std::string::npos ? "4\r\nABCD\r\n0\r\n\r\n" : "ABCD";
        ASSERT_TRUE(client.send("POST /api/x HTTP/1.1\r\nHost: t\r\n" + headers + "\r\n" + body + smuggled));
        auto first = client.read();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->result_int(), 200u);
        // The gzip coding is not undone: the handler gets the bytes as they came once the chunks
        // are joined, and "ABCD" is no gzip data.
        EXPECT_EQ(first->body(), "ABCD");
        auto second = client.read();
        ASSERT_TRUE(second);
        EXPECT_EQ(second->body(), "smuggled");
    }
    // One for each of the two accepted framings, and none from the refused cases above.
    EXPECT_EQ(s.probe.smuggled, 2);
}

TEST(HttpServer, MalformedRequestsAnswer400AndClose) {
    TestServer s;
    // In turn: no usable request line, a header line without a colon, an unsupported version, and
    // a length that is no number.
    for (std::string bad :
         {"GARBAGE\r\n\r\n", "GET /api/x HTTP/1.1\r\nBad Header\r\n\r\n", "GET /api/x HTTP/9\r\n\r\n",
          "POST /api/x HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
        auto c = s.client();
        ASSERT_TRUE(c.send(bad));
        auto r = c.read();
        ASSERT_TRUE(r) << bad;
        EXPECT_EQ(r->result_int(), 400u) << bad;
        EXPECT_TRUE(c.closed()) << bad;
    }
    EXPECT_EQ(s.probe.step_runs, 0);
}

TEST(HttpServer, HeaderOverTheLimitAnswers431AndCloses) {
    TestServer s;
    // A field value is stored in at most 64 KiB, so a large header is made of many fields.
    auto fields = [](int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += fmt::format("X-Big-{}: {}\r\n", i, std::string(50000, 'a'));
        return out;
    };
    // Twenty fields make about 1,000,230 bytes, below the 1,048,576 of a MiB; the 22 used below
    // make about 1,100,250 and pass it.
    auto r = roundtrip(s, get("/api/x?i=big", fields(20)));  // just under 1 MiB
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:big");

    // Three ways over a limit: the total size, a single value above 65536 bytes, and one that
    // passes the total without ever ending its line, so the server cannot wait for the end of the
    // header before it decides.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"many fields", get("/api/x", fields(22))},
        {"one field over its storage", get("/api/x", "X-Huge: " + std::string(70000, 'a') + "\r\n")},
        {"a header that never ends", "GET /api/x HTTP/1.1\r\nX-Long: " + std::string(1100 * 1000, 'a')},
    };
    for (const auto& [name, request] : refused) {
        auto c = s.client();
        ASSERT_TRUE(c.send(request)) << name;
        r = c.read();
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(r->result_int(), 431u) << name;
        EXPECT_TRUE(wants_close(*r)) << name;
        EXPECT_TRUE(c.closed()) << name;
    }
    // Only the accepted request at the start ran; the refused ones stopped before the step and the
    // handler.
    EXPECT_EQ(s.probe.handler_runs, 1);
    EXPECT_EQ(s.probe.step_runs, 1);
}

// Header blocks beyond what a connection keeps by itself take their room from one budget for all
// connections; a header that finds none is refused with 503, and what a connection held comes
// back when it is done with it.
TEST(HttpServer, HeaderBytesComeFromOneBudgetForAllConnections) {
    ServerOptions options;
    options.header_budget = 384 * 1024;  // large header blocks may take 192 KiB of it
    TestServer s(options);
    auto fields = [](std::size_t bytes) {
        std::string out;
        // Fields of about 1,007 bytes are added until the size is reached, so each stays far below
        // the limit for a single value and only the total matters.
        for (std::size_t i = 0; out.size() < bytes; ++i)
            out += fmt::format("X-F{}: {}\r\n", i, std::string(1000, 'a'));
        return out;
    };
    // Sent in pieces, so that the server reads the header block the way a slow client sends it.
    auto send_slowly = [](Client& c, std::string_view bytes) {
        for (std::size_t at = 0; at < bytes.size(); at += 8000) {
            if (!c.send(bytes.substr(at, 8000))) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    // 100 KB fits; 200 KB would need more than the half of the budget large headers may take.
    auto fits = s.client();
    ASSERT_TRUE(send_slowly(fits, get("/api/x?i=fits", fields(100 * 1000))));
    auto r = fits.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:fits");

    auto too_big = s.client();
    // 200,000 bytes are more than the 196,608 of half the budget, so this header is refused even
    // with no other connection holding room.
    ASSERT_TRUE(send_slowly(too_big, get("/api/x?i=big", fields(200 * 1000))));
    r = too_big.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503u);
    EXPECT_TRUE(wants_close(*r));

    // One connection holding an unfinished 100 KB header leaves no room for a second one, but
    // ordinary requests still go through; once it has its answer, the room is back.
    auto holder = s.client();
    const std::string held = get("/api/x?i=held", fields(100 * 1000));
    // Leaves out the last two bytes, the blank line that ends the header, so the server has to
    // keep what it has read.
    ASSERT_TRUE(send_slowly(holder, std::string_view(held).substr(0, held.size() - 2)));
    // Gives the server time to read the held header and take its room before the second one asks
    // for some.
    std::this_thread::sleep_for(100ms);
    auto second = s.client();
    // Two headers of 100,000 bytes would need more than 196,608 together, so the second is refused
    // although it would fit alone.
    ASSERT_TRUE(send_slowly(second, get("/api/x?i=second", fields(100 * 1000))));
    r = second.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 503u);
    r = roundtrip(s, get("/api/x?i=small"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:small");
    // Completes the held header, which shows that the refusals around it did not disturb that
    // connection.
    ASSERT_TRUE(holder.send("\r\n"));
    r = holder.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:held");
    // The room may come back slightly after the client has its answer, so the third header waits a
    // moment.
    std::this_thread::sleep_for(100ms);
    auto third = s.client();
    ASSERT_TRUE(send_slowly(third, get("/api/x?i=third", fields(100 * 1000))));
    r = third.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:third");
}

// A connection's first 8 KiB of header are its own and bodies never take header memory: with the
// header budget taken by another connection's unfinished header, headers up to 8 KiB and bodies
// are served as usual, while a larger header block, and a chunk header beyond the connection's own
// room, are refused 503 with a text naming what had no room (never 400).
TEST(HttpServer, HeadersWithinTheirOwnAllowanceAndBodiesNeverWaitForTheHeaderBudget) {
    ServerOptions options;
    options.header_budget = 20 * 1024;
    TestServer s(options);
    // 12 KB of header lines, unfinished: the buffer grows to 24 KiB, 16 KiB of it from the budget.
    auto holder = s.client();
    ASSERT_TRUE(holder.send("GET /api/x?i=held HTTP/1.1\r\nX-Held: " + std::string(12000, 'h') + "\r\n"));
    std::this_thread::sleep_for(100ms);
    auto padded = [](std::string_view method, std::string_view target, std::size_t header_bytes,
                     std::string_view rest = "\r\n") {
        std::string head = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n";
        const std::size_t fixed = head.size() + std::string_view("X-Pad: \r\n").size() + rest.size();
        head += "X-Pad: " + std::string(header_bytes - fixed, 'p') + "\r\n";
        return head + std::string(rest);
    };
    const std::string body(65536, 'b');
    const std::string chunk = "10000\r\n" + body + "\r\n0\r\n\r\n";
    struct Case {
        std::string name, request;
        unsigned status;
        std::string body;  // the answer's body, or what it starts with for a refusal
    };
    const std::vector<Case> cases = {
        {"a header of 8 KiB", padded("GET", "/api/x?i=8k", 8192), 200, "x:8k"},
        {"a header of 8 KiB and one byte", padded("GET", "/api/x?i=over", 8193), 503,
         "503 Service Unavailable: the header memory of all connections is full"},
        {"a body of 64 KiB", padded("POST", "/api/x", 4096, "Content-Length: 65536\r\n\r\n") + body, 200,
         body},
        {"a chunked body of 64 KiB",
         padded("POST", "/api/x", 4096, "Transfer-Encoding: chunked\r\n\r\n") + chunk, 200, body},
        {"a chunk header of 9 KiB",
         padded("POST", "/api/x", 1024, "Transfer-Encoding: chunked\r\n\r\n") +
             "4;x=" + std::string(9216, 'e') + "\r\nbbbb\r\n0\r\n\r\n",
         503, "503 Service Unavailable: request body: a chunk header or trailer beyond the 8 KiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = s.client();
        ASSERT_TRUE(client.send(c.request));
        auto r = client.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), c.status);
        EXPECT_TRUE(r->body().starts_with(c.body)) << r->body().substr(0, 200);
        if (c.status == 503) {
            EXPECT_TRUE(client.closed());
        }
    }
    ASSERT_TRUE(holder.send("\r\n"));
    auto r = holder.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:held");
}

// At the bound the server stops accepting while every connection is busy: a new one waits in the
// listen backlog, at no cost to the server, until one of them ends or waits for its next request.
// Of those that wait for their next request, the one that has waited longest is closed to take
// the new one in at once.
TEST(HttpServer, AtTheConnectionBoundTheLongestIdleConnectionMakesRoom) {
    ServerOptions options;
    options.max_connections = 2;
    TestServer s(options);
    const auto cpu = [] {
        timespec t{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    {
        auto a = s.client();
        auto b = s.client();
        // Both half way through a request: neither is idle.
        ASSERT_TRUE(a.send("GET /api/x?i=a HTTP/1.1\r\n"));
        ASSERT_TRUE(b.send("GET /api/x?i=b HTTP/1.1\r\n"));
        std::this_thread::sleep_for(100ms);
        auto c = s.client();  // the kernel completes the handshake; the server does not take it yet
        ASSERT_TRUE(c.send(get("/api/x?i=c")));
        const auto before = cpu();
        EXPECT_FALSE(c.read(300ms));
        // A stranger holding every connection with more clients in the backlog must not make the
        // accept loop spin meanwhile: that would use about the whole wait.
        const auto used = cpu() - before;
        EXPECT_LT(used, 60ms) << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms";
        ASSERT_TRUE(b.send("\r\n"));
        auto r = b.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "x:b");
        // b now waits for its next request: c has its room before the accept loop's next look
        // (a second), without a ending.
        r = c.read(900ms);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body(), "x:c");
    }
    // Once those have ended: two connections served and idle, the older one longer.
    std::this_thread::sleep_for(200ms);
    auto older = s.client();
    ASSERT_TRUE(older.send(get("/api/x?i=older")));
    ASSERT_TRUE(older.read());
    auto newer = s.client();
    ASSERT_TRUE(newer.send(get("/api/x?i=newer")));
    ASSERT_TRUE(newer.read());
    // A connection counts as idle once its worker is back waiting for the next request, which
    // on a loaded machine can come after its answer reached the client: give both that time, or
    // the only idle one, and so the one closed, may be the newer.
    std::this_thread::sleep_for(200ms);
    auto arriving = s.client();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(arriving.send(get("/api/x?i=arriving")));
    auto r = arriving.read(3s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:arriving");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    EXPECT_TRUE(older.closed());
    ASSERT_TRUE(newer.send(get("/api/x?i=again")));
    r = newer.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:again");
}

TEST(HttpServer, AnswersPipelinedRequestsInOrder) {
    TestServer s;
    auto c = s.client();
    std::string burst;
    // All hundred go out in one send, so the server finds many requests in a single read and has
    // to keep the unread rest between them.
    for (int i = 0; i < 100; ++i) burst += get("/api/x?i=" + std::to_string(i));
    ASSERT_TRUE(c.send(burst));
    for (int i = 0; i < 100; ++i) {
        auto r = c.read();
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body(), "x:" + std::to_string(i));
        EXPECT_FALSE(wants_close(*r));
    }
    // No bytes beyond the hundredth response, so nothing was answered twice.
    EXPECT_EQ(c.pending(), "");
    ASSERT_TRUE(c.send(get("/api/x?i=last")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:last");
}

TEST(HttpServer, KeepsConnectionsAliveByVersionAndConnectionHeader) {
    TestServer s;
    struct Case {
        std::string request;
        bool kept;
        unsigned version;
        std::string connection;  // the response's Connection header
    };
    // Version 1.1 keeps the connection by default and 1.0 closes it. The response names its choice
    // only where it differs from that default, so the other two have no Connection header.
    const std::vector<Case> cases = {
        {"GET /api/x HTTP/1.1\r\nHost: t\r\n\r\n", true, 11, ""},
        {"GET /api/x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false, 11, "close"},
        {"GET /api/x HTTP/1.0\r\n\r\n", false, 10, ""},
        {"GET /api/x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, 10, "keep-alive"},
    };
    for (const auto& c : cases) {
        auto client = s.client();
        ASSERT_TRUE(client.send(c.request));
        auto r = client.read();
        ASSERT_TRUE(r) << c.request;
        EXPECT_EQ(r->version(), c.version) << c.request;
        EXPECT_EQ((*r)[bhttp::field::connection], c.connection) << c.request;
        if (c.kept) {
            // A second answer on the same socket is the proof that it was kept, whatever the
            // header says.
            ASSERT_TRUE(client.send(get("/api/x?i=again")));
            auto again = client.read();
            ASSERT_TRUE(again) << c.request;
            EXPECT_EQ(again->body(), "x:again");
        } else {
            EXPECT_TRUE(client.closed()) << c.request;
        }
    }
}

TEST(HttpServer, IdleTimeoutClosesSilentConnections) {
    ServerOptions options;
    options.idle_timeout = 300ms;
    TestServer s(options);
    // One connection that never sends and one that has been served, since both count as idle.
    auto silent = s.client();
    auto after_one = s.client();
    ASSERT_TRUE(after_one.send(get("/api/x")));
    ASSERT_TRUE(after_one.read());
    EXPECT_TRUE(silent.closed(5s));
    EXPECT_TRUE(after_one.closed(5s));
    // The connection is closed without a word: no time-out response is written to a client that
    // asked nothing.
    EXPECT_EQ(silent.pending(), "");

    // With the default idle time a kept connection is still open well after its response.
    TestServer relaxed;
    auto kept = relaxed.client();
    ASSERT_TRUE(kept.send(get("/api/x")));
    ASSERT_TRUE(kept.read());
    // Twice the short idle time used above, so a server that ignored the default and used that one
    // would fail here.
    EXPECT_FALSE(kept.closed(600ms));
}

TEST(HttpServer, ReadTimeoutEndsSlowHeadersAndBodies) {
    ServerOptions options;
    options.read_timeout = 300ms;
    TestServer s(options);
    auto slow_header = s.client();
    // Stops in the middle of a header field, so no request can be dispatched.
    ASSERT_TRUE(slow_header.send("GET /api/x HTTP/1.1\r\nHost: t\r\nX-Partial: "));
    auto slow_body = s.client();
    // Announces ten bytes and sends two, so the handler starts and then waits in read_body.
    ASSERT_TRUE(slow_body.send("POST /api/x HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nab"));
    EXPECT_TRUE(slow_header.closed(5s));
    EXPECT_EQ(slow_header.pending(), "");
    EXPECT_TRUE(slow_body.closed(5s));
    // Concerns the unfinished header; the POST handler does not count itself here.
    EXPECT_EQ(s.probe.handler_runs, 0);
    // The handler learns of the time-out from read_body, possibly just after the socket closed.
    std::string error;
    // Polls for up to three seconds under the probe's lock, released between tries so that the
    // handler can store its text.
    for (int i = 0; i < 300 && error.empty(); ++i) {
        {
            std::lock_guard lock(s.probe.mu);
            error = s.probe.body_error;
        }
        if (error.empty()) std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(error, "read request body: i/o timeout");
}

TEST(HttpServer, ASlowClientDoesNotDelayOthers) {
    TestServer s;
    auto slow = s.client();
    ASSERT_TRUE(slow.send("GET /api/x?i=slow HTTP/1.1\r\nHost: t\r\n"));  // header not finished
    for (int i = 0; i < 6; ++i) {                                         // lands on both workers
        auto r = roundtrip(s, get("/api/x?i=" + std::to_string(i)));
        ASSERT_TRUE(r) << i;
        EXPECT_EQ(r->body(), "x:" + std::to_string(i));
    }
    // The blank line completes the header, and the waiting connection is served as if nothing had
    // happened.
    ASSERT_TRUE(slow.send("\r\n"));
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:slow");
}

TEST(HttpServer, AHandlerFinishingAfterTheWriteDeadlineLosesItsResponse) {
    ServerOptions options;
    options.write_timeout = 200ms;
    TestServer s(options);
    auto c = s.client();
    // The handler takes 600 ms against a write limit of 200 ms, so its answer comes when the
    // connection is already given up.
    ASSERT_TRUE(c.send(get("/api/slow?ms=600")));
    auto lost = c.read(5s);
    EXPECT_FALSE(lost) << lost->result_int() << " " << lost->body();
    EXPECT_TRUE(c.closed());
    EXPECT_EQ(c.pending(), "");
    // The line appears once the handler has ended, so after this wait slow_finished can be tested
    // without polling.
    auto lines = s.access_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(s.probe.slow_finished);
    EXPECT_NE(lines[0].find("\"/api/slow?ms=600\""), std::string::npos);

    // The limit counts for each request anew, and a quick one on a new connection is answered as
    // usual.
    auto r = roundtrip(s, get("/api/slow?ms=0"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "slow");
}

// Bytes still queued in the kernel on the server's sockets that the server has closed (states other
// than listening, established and closed-by-peer), from the socket table.
long queued_on_closed_sockets(std::uint16_t port) {
    long total = 0;
    // A socket of either address family may carry the port, so both tables are summed.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            fields >> slot >> local >> remote >> state >> queues;
            // Addresses are written as hexadecimal "address:port", so the port behind the last
            // colon is parsed with base 16.
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            // 0A is listening, 01 established and 08 closed by the peer. The queues column reads
            // "send:receive", and stol stops at the colon, so only unsent and unacknowledged bytes
            // are added.
            if (state != "0A" && state != "01" && state != "08") total += std::stol(queues, nullptr, 16);
        }
    }
    return total;
}

// A reader that stops taking its answer is reset when a deadline gives up on it. A plain close
// would leave the kernel feeding it the rest of the answer, up to a whole send buffer, at whatever
// pace it reads, long after the server is done with the connection.
TEST(HttpServer, AReaderThatStopsTakingItsAnswerIsResetAtTheDeadline) {
    ServerOptions options;
    options.write_timeout = 300ms;
    options.idle_timeout = 300ms;
    TestServer s(options);
    struct Case {
        const char* name;
        std::size_t bytes;
    };
    // More than the socket buffers hold: the write deadline ends it. Little enough for them to take
    // whole: the write completes and the idle deadline ends it.
    for (const auto& c : {Case{"write deadline", 32u << 20}, Case{"idle deadline", 8u << 10}}) {
        // A plain socket and not a Client, because the receive buffer has to be made small before
        // connecting, when the window is negotiated.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        // Asks for the least possible; the kernel may raise it to its own minimum.
        int tiny = 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(s.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        const std::string ask = get("/api/big?bytes=" + std::to_string(c.bytes));
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));

        // Well past either deadline, without reading: nothing of ours may still wait in the kernel.
        std::this_thread::sleep_for(1500ms);
        // After an ordinary close the remaining bytes would still be queued on a socket in a
        // closing state and be counted here.
        EXPECT_EQ(queued_on_closed_sockets(s.port()), 0) << c.name;

        // What reached the reader's small buffer is all it gets; then the reset.
        std::size_t received = 0;
        int error = 0;
        char buf[65536];
        // Ends at the first error or orderly end. The bounded count and the poll time-out keep a
        // server that never ends the connection from hanging the test.
        for (int i = 0; i < 100 && error == 0; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 3000) <= 0) break;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0)
                received += static_cast<std::size_t>(n);
            else
                error = n == 0 ? -1 : errno;  // -1: an orderly end
        }
        ::close(fd);
        // An orderly end was stored as -1 and a time-out leaves 0, so only a real reset passes.
        EXPECT_EQ(error, ECONNRESET) << c.name << " after " << received << " bytes";
        EXPECT_LT(received, c.bytes) << c.name;
    }

    // A reader that takes its answer gets all of it, and the connection stays usable.
    auto r = roundtrip(s, get("/api/big?bytes=3000000"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body().size(), 3000000u);
}

TEST(HttpServer, TheConnectionClosesAtTheWriteDeadlineWhileTheHandlerRunsOn) {
    ServerOptions options;
    options.write_timeout = 200ms;
    TestServer s(options);
    auto c = s.client();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(get("/api/slow?ms=4000")));
    EXPECT_TRUE(c.closed(3s));
    // The handler needs four seconds, so an end within three cannot have come from it finishing.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 3s);
    EXPECT_EQ(c.pending(), "");
    EXPECT_TRUE(s.probe.slow_started);
    EXPECT_FALSE(s.probe.slow_finished);
    // The handler still ends normally and its request is logged.
    auto lines = s.access_lines(1, 8s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(s.probe.slow_finished);
}

TEST(HttpServer, ReadsBodiesWholeWithLimits) {
    TestServer s;
    std::string large(100 * 1000, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    struct Case {
        std::string name;
        std::string request;
        unsigned status;
        std::string body;
    };
    // Over the limit means 413 whether the length announces it or only the chunks reveal it: with
    // limit 4, "hel" still fits and "lo" makes five. Exactly at the limit is accepted, and a POST
    // without any framing has an empty body.
    const std::vector<Case> cases = {
        {"length", post("/api/x", "hello"), 200, "hello"},
        {"empty", post("/api/x", ""), 200, ""},
        {"no length", "POST /api/x HTTP/1.1\r\nHost: t\r\n\r\n", 200, ""},
        {"chunked", chunked("/api/x", {"hello", " ", "world"}), 200, "hello world"},
        {"large", post("/api/x", large), 200, large},
        {"large chunked", chunked("/api/x", {large.substr(0, 70000), large.substr(70000)}), 200, large},
        {"at the limit", post("/api/x?limit=5", "hello"), 200, "hello"},
        {"length over the limit", post("/api/x?limit=4", "hello"), 413, "request body too large"},
        {"chunked over the limit", chunked("/api/x?limit=4", {"hel", "lo"}), 413, "request body too large"},
    };
    for (const auto& c : cases) {
        auto client = s.client();
        ASSERT_TRUE(client.send(c.request));
        auto r = client.read();
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->result_int(), c.status) << c.name;
        // Compared as a bool so that a failure prints the size and not 100,000 characters.
        EXPECT_TRUE(r->body() == c.body) << c.name << ": " << r->body().size() << " bytes";
        // The rest of a refused body is small, so it is dropped and the connection kept.
        ASSERT_TRUE(client.send(get("/api/x?i=next"))) << c.name;
        auto next = client.read();
        ASSERT_TRUE(next) << c.name;
        EXPECT_EQ(next->body(), "x:next") << c.name;
    }
}

TEST(HttpServer, StreamsBodiesPieceByPiece) {
    TestServer s;
    // Split into chunks of 100, 30,000 and 9,900 bytes. The number of pieces is the server's
    // choice, so the test only rules out a single one.
    std::string data(40000, 'z');
    auto r = roundtrip(
        s, chunked("/api/stream", {data.substr(0, 100), data.substr(100, 30000), data.substr(30100)}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200u);
    // The first '|' ends the counters; the data holds only 'z', so there is no second one to
    // confuse it with.
    auto head = r->body().substr(0, r->body().find('|'));
    EXPECT_EQ(r->body().substr(head.size() + 1), data);
    EXPECT_NE(head.find("consumed:true err:"), std::string::npos) << head;
    EXPECT_EQ(head.find("pieces:1 "), std::string::npos)
        << "40000 bytes should not come as one piece: " << head;

    r = roundtrip(s, post("/api/stream?fail_after=10", data));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 400u);
    // The sink's own message comes back unchanged, and the body counts as not consumed because
    // reading stopped early.
    EXPECT_NE(r->body().find("consumed:false err:sink full|"), std::string::npos) << r->body().substr(0, 80);

    // The announced length of 40,000 is over the limit, so the body is refused before the sink
    // sees a single piece.
    r = roundtrip(s, post("/api/stream?limit=100", data));
    ASSERT_TRUE(r);
    EXPECT_NE(r->body().find("pieces:0 consumed:false err:request body too large|"), std::string::npos)
        << r->body().substr(0, 80);
}

TEST(HttpServer, UnreadBodiesAreDrainedWhenSmallAndCloseTheConnectionOtherwise) {
    TestServer s;
    auto small = s.client();
    // Both requests go out together, so the ten unread bytes have to be skipped exactly for the
    // next request to parse.
    ASSERT_TRUE(small.send(post("/api/ignore", "0123456789") + get("/api/x?i=after-small")));
    auto r = small.read();
    ASSERT_TRUE(r);
    EXPECT_FALSE(wants_close(*r));
    r = small.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "x:after-small");

    auto large = s.client();
    // Announces a million bytes but sends a thousand. The answer has to come without waiting for
    // the rest, and since the server cannot tell where the next request would start, it closes.
    ASSERT_TRUE(large.send("POST /api/ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
                           std::string(1000, 'b')));
    r = large.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "ignored");
    EXPECT_TRUE(wants_close(*r));
    EXPECT_TRUE(large.closed());
}

TEST(HttpServer, SendsContinueOnlyWhenTheBodyIsRead) {
    TestServer s;
    auto c = s.client();
    ASSERT_TRUE(
        c.send("POST /api/x HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer is a response of its own without a body, so the client reads it
    // separately, and only then sends the five bytes.
    auto interim = c.read();
    ASSERT_TRUE(interim);
    EXPECT_EQ(interim->result_int(), 100u);
    ASSERT_TRUE(c.send("hello"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "hello");

    // A handler that never reads gets no "100 Continue" sent; the client may still hold the body,
    // so the connection cannot be reused.
    auto ignored = s.client();
    // The same request to a handler that does not read: the first answer must be the final 200,
    // with no 100 before it.
    ASSERT_TRUE(ignored.send(
        "POST /api/ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
    r = ignored.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->result_int(), 200u);
    EXPECT_TRUE(wants_close(*r));
    EXPECT_TRUE(ignored.closed());
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndWaitsForRequestsInProgress) {
    TestServer s;
    // Three kinds of connection meet the shutdown: one idle after an answer, one that never sent
    // anything and one with a request in progress.
    auto idle = s.client();
    ASSERT_TRUE(idle.send(get("/api/x")));
    ASSERT_TRUE(idle.read());
    auto never_sent = s.client();

    auto busy = s.client();
    ASSERT_TRUE(busy.send(get("/api/slow?ms=400")));
    // The shutdown must find the handler running; called earlier, it could meet a connection that
    // still looks idle.
    for (int i = 0; i < 300 && !s.probe.slow_started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.probe.slow_started);

    // Taken beforehand so that the closing check does not ask a server that is already shut down.
    auto port = s.port();
    auto st = s.shutdown(5s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(s.probe.slow_finished);  // shutdown returned only after the request was done

    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "slow");
    // The request in progress gets its full answer, but with "close", as no further one will be
    // served.
    EXPECT_TRUE(wants_close(*r));
    EXPECT_TRUE(busy.closed());
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(idle.pending(), "");
    EXPECT_TRUE(never_sent.closed());
    EXPECT_FALSE(Client::connect(port));  // no longer listening
}

TEST(HttpServer, ShutdownReportsADeadlinePassedFirst) {
    TestServer s;
    auto busy = s.client();
    ASSERT_TRUE(busy.send(get("/api/slow?ms=1500")));
    for (int i = 0; i < 300 && !s.probe.slow_started; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(s.probe.slow_started);
    // The handler needs 1500 ms, so a deadline of 100 ms has to pass first and be reported.
    auto st = s.shutdown(100ms);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("deadline exceeded"), std::string::npos) << st.error().message();
    EXPECT_FALSE(s.probe.slow_finished);
    // The request still completes afterwards.
    auto r = busy.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body(), "slow");
}

TEST(HttpServer, ListenReportsTheSystemsError) {
    TestServer s;
    // Never run: listen reports its result directly, without the loop.
    asio::io_context io;
    Server other({&io}, Router{}, {});
    auto st = other.listen("127.0.0.1", s.port());
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("Address already in use"), std::string::npos) << st.error().message();
    // Above 65535, so no port at all. It has to be refused by name and not cut down to 16 bits,
    // where it would become 4464.
    st = other.listen("127.0.0.1", 70000);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("invalid port"), std::string::npos) << st.error().message();
}

// The metrics port's connections: one whose scrape throws ends without an answer, its fault goes
// on the fault log with the time and the demangled exception, and the port serves the next scrape.
TEST(MetricsListener, AConnectionEndedByAFaultIsReportedAndThePortServesOn) {
    struct Case {
        const char* what;
        std::function<void()> fault;
        std::string line;  // the fault log's line after its time
    } cases[] = {
        {"std::exception", [] { throw std::out_of_range("gauge 7 of 3"); },
         " metrics connection ended by a fault: std::out_of_range: gauge 7 of 3\n"},
        {"anything else", [] { throw 7; }, " metrics connection ended by an unknown fault\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        std::mutex mu;
        std::vector<std::string> faults;
        std::atomic<int> scrapes{0};
        MetricsListener listener(
            [&] {
                if (scrapes++ == 0) k.fault();
                return std::string("up 1\n");
            },
            [&](std::string text) {
                std::lock_guard lock(mu);
                faults.push_back(std::move(text));
            });
        ASSERT_TRUE(listener.listen("127.0.0.1", 0));
        listener.start();

        auto c = Client::open(listener.port());
        ASSERT_TRUE(c.send(get("/metrics")));
        EXPECT_FALSE(c.read());
        EXPECT_TRUE(c.closed());
        // The line is written once the connection's coroutine has ended, which the client may see first.
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        auto reported = [&] {
            std::lock_guard lock(mu);
            return faults;
        };
        while (reported().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        const auto lines = reported();
        ASSERT_EQ(lines.size(), 1u);
        const std::size_t stamp = std::string_view("[BRV] 2024/05/01 - 10:00:00").size();
        EXPECT_TRUE(std::regex_match(lines[0].substr(0, stamp),
                                     std::regex(R"(\[BRV\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d)")))
            << lines[0];
        EXPECT_EQ(lines[0].substr(std::min(stamp, lines[0].size())), k.line);

        auto next = Client::open(listener.port());
        ASSERT_TRUE(next.send(get("/metrics")));
        auto r = next.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->result_int(), 200u);
        EXPECT_EQ(r->body(), "up 1\n");
        listener.stop();
        EXPECT_EQ(reported().size(), 1u);
    }
}

}  // namespace
}  // namespace brimvale::http
