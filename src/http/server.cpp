#include "http/server.hpp"

#include <cxxabi.h>
#include <fmt/format.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <typeinfo>
#include <unordered_set>

#include "http/access_log.hpp"
#include "http/body_reader.hpp"
#include "http/body_writer.hpp"
#include "http/budget.hpp"
#include "http/framing.hpp"
#include "http/listen.hpp"
#include "http/request_metrics.hpp"
#include "http/response_head.hpp"
#include "http/url.hpp"
#include "util/logging.hpp"
#include "util/time.hpp"

namespace brimvale::http {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 16 * 1024;    // reads once a request has started
constexpr std::size_t kIdleChunk = 4 * 1024;     // kept by every idle connection while it waits
constexpr std::size_t kScratchSize = 16 * 1024;  // body pieces handed to the handler
constexpr std::size_t kKeptBuffer = 64 * 1024;   // a larger read buffer is given back between requests
constexpr std::size_t kKeptHead = 4 * 1024;      // a larger response head buffer is given back too
constexpr std::size_t kLargeBody = 256 * 1024;   // a request or response body this large ...
constexpr auto kTrimDelay = 1s;                   // ... gives freed memory back this long after
constexpr auto kLingerTime = 500ms;              // reading what the client still sends before closing
constexpr std::size_t kLingerBytes = 256 * 1024;
// A connection's own room for its request header, never refused for a full budget: what a
// connection keeps is bounded by the connection bound. Only a larger header block draws on the
// header budget, and a body never does.
constexpr std::size_t kHeaderAllowance = 8 * 1024;
// Header blocks up to this size are quick work for the header budget and may take its reserve
// (the half that larger blocks leave to them), so that ordinary requests still find room and the
// allocator's own overhead for many growing buffers stays inside the bound.
constexpr std::size_t kSmallHeader = 32 * 1024;
constexpr auto kAcceptRecheck = 1s;  // a paused accept loop looks again this often anyway

using RequestParser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::string_view kHeaderMemoryFull = "the header memory of all connections is full";

// "503 Service Unavailable", and what was refused when there is more to say.
std::string refusal_text(bhttp::status status, std::string_view why) {
    std::string text = fmt::format("{} {}", static_cast<unsigned>(status), bhttp::obsolete_reason(status));
    if (!why.empty()) fmt::format_to(std::back_inserter(text), ": {}", why);
    return text;
}

std::string describe(const std::exception& e) {
    int status = 0;
    const char* mangled = typeid(e).name();
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string type = status == 0 && demangled ? demangled : mangled;
    std::free(demangled);
    return type + ": " + e.what();
}

// "Tue, 07 May 2024 10:00:00 GMT", formatted once per second per thread.
std::string_view http_date() {
    thread_local std::time_t cached_second = -1;
    thread_local std::string text;
    std::time_t now = std::time(nullptr);
    if (now != cached_second) {
        text = util::format_http_date(now);
        cached_second = now;
    }
    return text;
}

std::string html_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// X-Forwarded-Prefix reduced to letters, digits, "/" and "-", repeated slashes collapsed, with a
// leading and without a trailing slash so it joins the path cleanly.
std::string forwarded_prefix(std::string_view header) {
    std::string out;
    for (char c : header) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '-';
        if (!keep) continue;
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == '/') out.pop_back();
    if (!out.empty() && out.front() != '/') out.insert(out.begin(), '/');
    return out;
}

// A connection that a deadline ends while our bytes are still queued for the client must be
// reset, not closed: a plain close leaves the kernel delivering the rest (up to the socket's
// send buffer, megabytes) at the pace of the reader we gave up on, long after the connection is
// gone from the service. Linger with a zero time-out turns the close into a reset.
void set_abortive_close(tcp::socket& socket, bool on) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(on, 0), ignored);
}

// Bytes written to the socket that the client has not acknowledged yet.
int unsent_bytes(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Impl> {
    struct Connection;

    Impl(std::vector<asio::io_context*> w, Router r, std::vector<Handler> s, ServerOptions o)
        : workers(std::move(w)),
          router(std::move(r)),
          steps(std::move(s)),
          options(std::move(o)),
          acceptor(*workers.at(0)),
          registry(workers.size()),
          idle_lists(std::make_unique<IdleConnections[]>(workers.size())) {
        if (options.header_budget > 0) {
            // Larger header blocks (lasting work) leave half of the budget to the smaller ones.
            header_budget = std::make_unique<MemoryBudget>(
                util::FairShare::Limits{.capacity = options.header_budget,
                                        .reserve = options.header_budget / 2,
                                        .stranger_cap = options.header_budget});
        }
        if (!options.access_log)
            options.access_log = [](std::string line, std::string_view tenant) {
                return util::Sink::out().put(std::move(line), std::string(tenant));
            };
        if (!options.fault_log)
            options.fault_log = [](std::string text) { util::Sink::err().write(std::move(text)); };
        colour = options.access_log_colour ? *options.access_log_colour
                                           : colour_terminal(util::Sink::out().is_terminal());
    }

    std::vector<asio::io_context*> workers;
    Router router;
    std::vector<Handler> steps;
    ServerOptions options;
    bool colour = false;
    tcp::acceptor acceptor;

    // Large bodies leave freed pages in the allocator's heaps, where they would stay resident for
    // good; a second after a large request they go back to the system (once for a burst).
    std::atomic<bool> trim_scheduled{false};
    void release_memory_soon() {
        if (trim_scheduled.exchange(true, std::memory_order_relaxed)) return;
        auto self = shared_from_this();
        asio::post(*workers[0], [self] {
            auto timer = std::make_shared<asio::steady_timer>(*self->workers[0], kTrimDelay);
            timer->async_wait([self, timer](const boost::system::error_code& ec) {
                self->trim_scheduled.store(false, std::memory_order_relaxed);
                if (!ec) malloc_trim(0);
            });
        });
    }

    std::atomic<std::size_t> next_worker{0};
    std::atomic<bool> shutting_down{false};
    std::atomic<std::size_t> live{0};
    // The accept loop is running; its pending accept holds a socket of another worker, so
    // shutdown waits for the loop to end too.
    std::atomic<bool> accepting{false};
    std::mutex live_mutex;
    std::condition_variable live_cv;
    // At the connection bound the accept loop waits on this timer (on workers[0]); a connection
    // that ends while it waits wakes it.
    std::atomic<bool> accept_paused{false};
    asio::steady_timer* accept_timer = nullptr;  // on workers[0] only
    bool backlog_watched = false;                 // on workers[0] only
    std::unique_ptr<MemoryBudget> header_budget;
    // Per worker, touched only on that worker's thread.
    std::vector<std::unordered_set<Connection*>> registry;
    // The connections of each worker waiting for a request, longest idle first, and when the first
    // of them began to wait (for the accept loop on workers[0]; kNoneIdle when none waits).
    struct IdleConnections {
        std::list<Connection*> order;  // on the worker's thread only
        std::atomic<Clock::rep> oldest{kNoneIdle};
    };
    static constexpr Clock::rep kNoneIdle = std::numeric_limits<Clock::rep>::max();
    std::unique_ptr<IdleConnections[]> idle_lists;
    // An idle connection is being closed to make room at the bound; the next connection that
    // ends clears it.
    std::atomic<bool> evicting{false};

    enum class Watching { nothing, handler, idle };

    struct Connection {
        Connection(Impl& impl, std::size_t worker, tcp::socket socket)
            : impl(impl), worker(worker), stream(std::move(socket)) {
            boost::system::error_code ec;
            auto ep = stream.socket().remote_endpoint(ec);
            if (!ec) peer = ep.address().to_string();
            impl.registry[worker].insert(this);
        }
        ~Connection() {
            if (watch_) {
                watch_->connection = nullptr;
                watch_->timer.cancel();
            }
            release_buffer_charge();
            impl.left_idle(*this);
            impl.registry[worker].erase(this);
            impl.connection_ended();
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // One timer per connection ends it when a wait runs out, in two places:
        // - while a handler runs: past the write deadline the response is lost; the client learns
        //   it then, from the closed connection, rather than whenever the handler ends (a statement
        //   stuck behind a lock can take much longer). The handler runs on; its answer is dropped.
        // - while the connection is idle: at the idle time-out it is closed, or reset when the
        //   client has not taken our last answer yet (see set_abortive_close). Asking the kernel
        //   only then keeps that question off every request.
        // The watch outlives the connection only as long as a cancelled wait is queued; the
        // connection's worker runs everything here, so nothing needs a lock.
        struct Watch {
            explicit Watch(Connection& c) : connection(&c), timer(c.stream.get_executor()) {}
            Connection* connection;
            asio::steady_timer timer;
            Watching what = Watching::nothing;
        };
        void watch(Watching what, Clock::time_point until) {
            if (!watch_) watch_ = std::make_shared<Watch>(*this);
            watch_->what = what;
            watch_->timer.expires_at(until);
            watch_->timer.async_wait([w = watch_](const boost::system::error_code& ec) {
                if (ec || w->connection == nullptr) return;
                auto& socket = w->connection->stream.socket();
                boost::system::error_code ignored;
                switch (w->what) {
                    case Watching::nothing:
                        return;
                    case Watching::handler:
                        socket.shutdown(tcp::socket::shutdown_both, ignored);
                        break;
                    case Watching::idle:
                        if (unsent_bytes(socket) > 0) set_abortive_close(socket, true);
                        break;
                }
                w->what = Watching::nothing;
                w->connection->stream.close();
            });
        }
        void unwatch() {
            watch_->what = Watching::nothing;
            watch_->timer.cancel();
        }

        char* scratch() {
            if (!scratch_) scratch_ = std::make_unique<char[]>(kScratchSize);
            return scratch_.get();
        }

        // Makes room for `bytes` more in the read buffer. Up to kHeaderAllowance it is the
        // connection's own; beyond it, what a header block grows the buffer by comes from the
        // header budget (false when the budget has no room for it), while a body's reads never
        // draw on it: they use the buffer's room for one read and what a chunk header may hold.
        bool make_room(std::size_t bytes, bool header) {
            const std::size_t size = buffer.size();
            if (buffer.capacity() - size >= bytes) return true;
            std::size_t capacity = kHeaderAllowance;
            if (size + bytes > kHeaderAllowance) {
                // Doubling, as the buffer would by itself, but never past what a header may need.
                const std::size_t most = impl.options.header_limit + kReadChunk;
                capacity = std::max(size + bytes, std::min(2 * size, most));
            }
            if (auto* budget = impl.header_budget.get(); budget != nullptr && header) {
                const std::uint64_t charge = capacity > kHeaderAllowance ? capacity - kHeaderAllowance : 0;
                if (charge > buffer_charge) {
                    // Every header is a stranger's: nobody knows yet who sends it.
                    const auto work = capacity <= kSmallHeader ? util::Work::quick : util::Work::lasting;
                    if (!budget->try_take({}, work, charge - buffer_charge)) return false;
                    buffer_charge = charge;
                }
            }
            buffer.reserve(capacity);
            return true;
        }
        // Gives the read buffer back between requests once it is empty, and its charge with it.
        void trim_buffer() {
            if (buffer.size() != 0) return;
            if (buffer_charge == 0 && buffer.capacity() <= kKeptBuffer) return;
            buffer.shrink_to_fit();
            release_buffer_charge();
        }
        void release_buffer_charge() {
            if (buffer_charge > 0) impl.header_budget->give_back({}, buffer_charge);
            buffer_charge = 0;
        }

        Impl& impl;
        std::size_t worker;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        std::string head;  // the response's status line and header block, reused across requests
        std::string peer;
        bool idle = false;                         // waiting for the first bytes of a request
        std::list<Connection*>::iterator idle_at;  // its place in its worker's idle list while idle
        Clock::time_point idle_since{};
        std::unique_ptr<char[]> scratch_;
        std::shared_ptr<Watch> watch_;
        std::uint64_t buffer_charge = 0;  // taken from the header budget for the read buffer
    };

    // Reads the body of the current request from the connection, on demand, under the read deadline.
    class SocketBodyReader final : public BodyReader {
    public:
        SocketBodyReader(Connection& c, RequestParser& parser, Clock::time_point deadline,
                         bool expect_continue, std::size_t pending_limit)
            : c_(c),
              parser_(parser),
              deadline_(deadline),
              expect_continue_(expect_continue),
              pending_limit_(pending_limit) {}

        asio::awaitable<util::Result<std::string_view>> read_some() override {
            if (!error_.empty()) co_return util::fail("read request body: " + error_);
            if (parser_.is_done()) co_return std::string_view();
            if (expect_continue_ && !continue_sent_) {
                continue_sent_ = true;
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                c_.stream.expires_at(deadline_);
                auto [ec, n] = co_await asio::async_write(c_.stream, asio::buffer(kContinue), kTok);
                if (ec) co_return fail_with(ec);
            }
            char* scratch = c_.scratch();
            for (;;) {
                std::size_t room = kReadChunk;
                if (c_.buffer.size() > 0) {
                    auto& body = parser_.get().body();
                    body.data = scratch;
                    body.size = kScratchSize;
                    boost::system::error_code ec;
                    std::size_t used = 0;
                    // The parser throws for a trailer field too large for its storage; it must
                    // not escape into the event loop.
                    try {
                        used = parser_.put(c_.buffer.cdata(), ec);
                    } catch (const std::exception& e) {
                        co_return fail_with(e.what());
                    }
                    c_.buffer.consume(used);
                    if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
                    if (ec) co_return fail_with(ec);
                    auto got = kScratchSize - body.size;
                    received_ += got;
                    if (got > 0 || parser_.is_done()) co_return std::string_view(scratch, got);
                    if (used > 0) continue;
                    // What is left is an unfinished chunk header or trailer: it may grow only to
                    // the connection's own room for it, and beyond is refused for want of memory,
                    // since a body never takes from the header budget.
                    if (c_.buffer.size() >= pending_limit_) {
                        refused_for_memory_ = true;
                        co_return fail_with(
                            fmt::format("a chunk header or trailer beyond the {} KiB a connection "
                                        "keeps for it",
                                        pending_limit_ / 1024));
                    }
                    room = pending_limit_ - c_.buffer.size();
                }
                (void)c_.make_room(room, false);  // a body read always has its room
                c_.stream.expires_at(deadline_);
                auto [ec, n] = co_await c_.stream.async_read_some(c_.buffer.prepare(room), kTok);
                if (ec) co_return fail_with(ec);
                c_.buffer.commit(n);
            }
        }

        bool done() const noexcept override { return parser_.is_done(); }
        std::uint64_t received() const noexcept { return received_; }
        std::optional<std::uint64_t> content_length() const noexcept override {
            auto length = parser_.content_length();
            if (!length) return std::nullopt;
            return *length;
        }

        // Whether the body was refused because the connection had no room for it (see read_some).
        bool refused_for_memory() const noexcept { return refused_for_memory_; }
        const std::string& error() const noexcept { return error_; }
        // The client was told to wait for "100 Continue" and never got it: it may not send the body.
        bool body_withheld() const noexcept { return expect_continue_ && !continue_sent_; }

        // Whether what is left of the body is small enough to read and drop after the response.
        bool drainable(std::size_t limit) const noexcept {
            if (!error_.empty() || body_withheld()) return false;
            if (parser_.chunked()) return true;  // unknown length: tried, up to the limit
            auto remaining = parser_.content_length_remaining();
            return remaining && *remaining <= limit;
        }

        asio::awaitable<bool> drain(std::size_t limit) {
            std::size_t total = 0;
            while (!parser_.is_done()) {
                auto piece = co_await read_some();
                if (!piece) co_return false;
                total += piece->size();
                if (total > limit && !parser_.is_done()) co_return false;
            }
            co_return true;
        }

    private:
        std::unexpected<util::Error> fail_with(std::string text) {
            error_ = std::move(text);
            return util::fail("read request body: " + error_);
        }
        std::unexpected<util::Error> fail_with(const boost::system::error_code& ec) {
            if (ec == beast::error::timeout) return fail_with("i/o timeout");
            if (ec == asio::error::eof) return fail_with("unexpected EOF");
            return fail_with(ec.message());
        }

        Connection& c_;
        RequestParser& parser_;
        Clock::time_point deadline_;
        bool expect_continue_;
        std::size_t pending_limit_;  // unparsed bytes kept while a chunk header or trailer is incomplete
        std::uint64_t received_ = 0;
        bool continue_sent_ = false;
        bool refused_for_memory_ = false;
        std::string error_;
    };

    // Writes an answer whose body is made while it is sent (see Context::write_body): the head
    // without a length, then the body in chunks for HTTP/1.1 or up to the connection's end for
    // HTTP/1.0, each write under the write deadline.
    class SocketBodyWriter final : public BodyWriter {
    public:
        SocketBodyWriter(Impl& impl, Connection& c, const SocketBodyReader& reader, bool request_keep_alive)
            : impl_(impl), c_(c), reader_(reader), request_keep_alive_(request_keep_alive) {}

        asio::awaitable<util::Status> start(Context& ctx, std::string_view first) override {
            auto& res = ctx.response;
            head_only_ = ctx.request.method() == bhttp::verb::head;
            deadline_ = ctx.deadline;
            chunked_ = ctx.request.version() != 10;
            res.version(chunked_ ? 11 : 10);
            // A body that ends with the connection cannot keep it; a chunked one can, once the
            // request has been read whole.
            keep_ = chunked_ && request_keep_alive_ && !impl_.shutting_down && reader_.done();
            res.keep_alive(keep_);
            res.erase(bhttp::field::content_length);
            if (chunked_) res.set(bhttp::field::transfer_encoding, "chunked");
            if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, http_date());
            c_.head.clear();
            append_response_head(c_.head, res);
            started_ = true;
            // Until the body's end has gone, a deadline that finds bytes unsent resets the
            // connection (see set_abortive_close).
            set_abortive_close(c_.stream.socket(), true);
            co_return co_await send(c_.head, first);
        }

        asio::awaitable<util::Status> write(std::string_view piece) override {
            if (piece.empty() && !failed_) co_return util::Status{};
            co_return co_await send({}, piece);
        }

        asio::awaitable<util::Status> finish() override {
            static constexpr std::string_view kLastChunk = "0\r\n\r\n";
            auto st = co_await send(chunked_ && !head_only_ ? kLastChunk : std::string_view(), {});
            if (!st) co_return st;
            finished_ = true;
            set_abortive_close(c_.stream.socket(), false);
            co_return st;
        }

        void cut() noexcept override { failed_ = true; }
        bool started() const noexcept override { return started_; }
        bool finished() const noexcept { return finished_; }
        bool keep() const noexcept { return keep_ && finished_; }
        std::uint64_t bytes() const noexcept { return bytes_; }

        // The answer was left unfinished. A chunked body is closed as usual, its end missing, which
        // the client sees; a body that ends with the connection would read as complete after an
        // orderly close, so the connection is reset instead.
        void end_unfinished() {
            if (chunked_) {
                set_abortive_close(c_.stream.socket(), false);
                return;
            }
            set_abortive_close(c_.stream.socket(), true);
            c_.stream.close();
        }

    private:
        asio::awaitable<util::Status> send(std::string_view head, std::string_view piece) {
            if (failed_) co_return util::fail("write answer: the answer was cut");
            if (head_only_) piece = {};
            char size_line[24];
            std::size_t size_length = 0;
            if (chunked_ && !piece.empty()) {
                auto res = std::to_chars(size_line, size_line + 16, piece.size(), 16);
                res.ptr[0] = '\r';
                res.ptr[1] = '\n';
                size_length = static_cast<std::size_t>(res.ptr + 2 - size_line);
            }
            static constexpr std::string_view kChunkEnd = "\r\n";
            std::array<asio::const_buffer, 4> parts{
                asio::buffer(head.data(), head.size()), asio::buffer(size_line, size_length),
                asio::buffer(piece.data(), piece.size()),
                size_length > 0 ? asio::buffer(kChunkEnd.data(), kChunkEnd.size()) : asio::const_buffer()};
            c_.stream.expires_at(deadline_);
            auto [ec, n] = co_await asio::async_write(c_.stream, parts, kTok);
            bytes_ += n;
            if (ec) {
                failed_ = true;
                if (ec == beast::error::timeout) co_return util::fail("write answer: i/o timeout");
                co_return util::fail("write answer: " + ec.message());
            }
            co_return util::Status{};
        }

        Impl& impl_;
        Connection& c_;
        const SocketBodyReader& reader_;
        bool request_keep_alive_;
        Clock::time_point deadline_{};
        bool head_only_ = false;
        bool chunked_ = true;
        bool keep_ = false;
        bool started_ = false;
        bool finished_ = false;
        bool failed_ = false;
        std::uint64_t bytes_ = 0;
    };

    // ---- accepting

    void notify_if_drained() {
        std::lock_guard lock(live_mutex);
        live_cv.notify_all();
    }

    void connection_ended() {
        if (live.fetch_sub(1) == 1) notify_if_drained();
        evicting.store(false);
        if (accept_paused.exchange(false)) wake_accept_loop();
    }

    // Connections and the upload spool files they hold open: both are descriptors under the
    // open-file limit the connection bound was fitted to.
    std::size_t descriptors_in_use() const noexcept { return live.load() + multipart::open_temp_files(); }

    // On the connection's worker: it now waits for a request / no longer does.
    void became_idle(Connection& c) {
        IdleConnections& list = idle_lists[c.worker];
        c.idle = true;
        c.idle_since = Clock::now();
        c.idle_at = list.order.insert(list.order.end(), &c);
        publish_oldest(list);
    }
    void left_idle(Connection& c) {
        if (!c.idle) return;
        IdleConnections& list = idle_lists[c.worker];
        list.order.erase(c.idle_at);
        c.idle = false;
        publish_oldest(list);
    }
    static void publish_oldest(IdleConnections& list) {
        list.oldest.store(list.order.empty() ? kNoneIdle
                                             : list.order.front()->idle_since.time_since_epoch().count());
    }

    // At the bound: closes the connection that has waited longest for a request, on its own
    // worker, so that a new one can be taken in. False when no connection waits.
    bool evict_longest_idle() {
        std::size_t worker = workers.size();
        Clock::rep oldest = kNoneIdle;
        for (std::size_t i = 0; i < workers.size(); ++i) {
            const Clock::rep t = idle_lists[i].oldest.load();
            if (t < oldest) oldest = t, worker = i;
        }
        if (worker == workers.size()) return false;
        asio::post(*workers[worker], [self = shared_from_this(), worker] {
            auto& order = self->idle_lists[worker].order;
            if (order.empty()) {
                // It was taken by a request meanwhile: the accept loop looks again.
                self->evicting.store(false);
                self->wake_accept_loop();
                return;
            }
            Connection& c = *order.front();
            self->left_idle(c);
            auto& socket = c.stream.socket();
            if (unsent_bytes(socket) > 0) set_abortive_close(socket, true);
            c.stream.close();
        });
        return true;
    }

    void wake_accept_loop() {
        asio::post(*workers[0], [self = shared_from_this()] {
            if (self->accept_timer) self->accept_timer->cancel();
        });
    }

    // At the connection bound: the connection that has waited longest for a request is closed to
    // make room; when every connection is busy, waits until one ends (or the server stops). The
    // loop accepts nothing meanwhile, so new connections wait in the listen backlog.
    asio::awaitable<void> wait_below_bound() {
        const std::size_t bound = options.max_connections;
        if (bound == 0) co_return;
        asio::steady_timer timer(*workers[0]);
        accept_timer = &timer;
        while (descriptors_in_use() >= bound && !shutting_down) {
            accept_paused.store(true);
            // A connection that ended before the flag was up did not see it.
            if (descriptors_in_use() < bound) break;
            // Only a client that waits in the backlog has an idle connection closed for it.
            if (client_waiting() && !evicting.exchange(true) && !evict_longest_idle()) evicting.store(false);
            watch_backlog();
            timer.expires_after(kAcceptRecheck);
            co_await timer.async_wait(kTok);
        }
        accept_paused.store(false);
        accept_timer = nullptr;
    }

    // Whether a connection waits in the listen backlog, without taking it.
    bool client_waiting() {
        pollfd p{acceptor.native_handle(), POLLIN, 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
    }
    // Wakes the paused accept loop when a client arrives in the backlog (on workers[0], as the
    // loop itself, so a wake-up cannot fall between its checks and its wait).
    void watch_backlog() {
        if (backlog_watched) return;
        backlog_watched = true;
        acceptor.async_wait(tcp::acceptor::wait_read, [weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self) return;
            self->backlog_watched = false;
            if (!ec && self->accept_timer) self->accept_timer->cancel();
        });
    }

    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        struct Ended {
            Impl& impl;
            ~Ended() {
                impl.accepting = false;
                impl.notify_if_drained();
            }
        } ended{*self};
        for (;;) {
            co_await self->wait_below_bound();
            if (!self->acceptor.is_open() || self->shutting_down) co_return;
            auto index = self->next_worker.fetch_add(1) % self->workers.size();
            auto [ec, socket] = co_await self->acceptor.async_accept(*self->workers[index], kTok);
            if (ec) {
                if (!self->acceptor.is_open() || self->shutting_down) co_return;
                // Out of descriptors and the like: back off instead of spinning on the error.
                asio::steady_timer pause(self->acceptor.get_executor(), 50ms);
                co_await pause.async_wait(kTok);
                continue;
            }
            if (self->shutting_down) co_return;
            boost::system::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            // Answers are first written straight away (see write_response); that must never block.
            socket.non_blocking(true, ignored);
            self->live.fetch_add(1);
            auto connection = serve(self, index, tcp::socket(std::move(socket)));
            asio::co_spawn(*self->workers[index], std::move(connection), [self](std::exception_ptr e) {
                if (!e) return;
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    self->options.fault_log(fmt::format("[BRV] {} connection ended by a fault: {}\n",
                                                        util::format_access_log_time(local_now()),
                                                        describe(ex)));
                } catch (...) {
                    self->options.fault_log(fmt::format("[BRV] {} connection ended by an unknown fault\n",
                                                        util::format_access_log_time(local_now())));
                }
            });
        }
    }

    // ---- one connection

    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, std::size_t worker, tcp::socket socket) {
        Connection c(*self, worker, std::move(socket));
        for (;;) {
            if (c.buffer.size() == 0) {
                if (self->shutting_down) break;
                c.trim_buffer();
                self->became_idle(c);
                c.stream.expires_never();
                c.watch(Watching::idle, Clock::now() + self->options.idle_timeout);
                auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kIdleChunk), kTok);
                c.unwatch();
                self->left_idle(c);
                if (ec) break;
                c.buffer.commit(n);
            }
            bool keep = co_await self->handle_request(c);
            if (!keep) break;
        }
        co_await close(c);
    }

    // Half-closes, then reads and drops what the client still sends for a short while: closing with
    // unread data would reset the connection and could destroy the response in flight.
    static asio::awaitable<void> close(Connection& c) {
        // Whatever the buffer held is of no more use; its room goes back before the linger.
        c.buffer.clear();
        c.trim_buffer();
        boost::system::error_code ec;
        c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (!ec) {
            c.stream.expires_after(kLingerTime);
            std::size_t total = 0;
            while (total < kLingerBytes) {
                c.buffer.clear();
                auto [rec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kReadChunk), kTok);
                if (rec) break;
                total += n;
            }
        }
        c.stream.close();
    }

    void count_unmatched(const Connection& c, bhttp::verb method, bhttp::status status,
                         Clock::time_point started) {
        if (auto* metrics = options.metrics.get())
            metrics->record(c.worker, metrics->unmatched_slot(method), static_cast<unsigned>(status),
                            Clock::now() - started);
    }

    // `why`, when given, names what was full or refused, after the status line's own words.
    asio::awaitable<void> write_refusal(Connection& c, bhttp::status status, unsigned version,
                                        std::string_view why) {
        bhttp::response<bhttp::string_body> res{status, version == 10 ? 10u : 11u};
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
        res.set(bhttp::field::date, http_date());
        res.body() = refusal_text(status, why);
        res.set(bhttp::field::connection, "close");
        res.content_length(res.body().size());
        c.stream.expires_after(options.write_timeout);
        set_abortive_close(c.stream.socket(), true);
        auto [ec, n] = co_await bhttp::async_write(c.stream, res, kTok);
        if (!ec) set_abortive_close(c.stream.socket(), false);
    }

    static constexpr std::size_t kHeaderClosed = 0;
    static constexpr std::size_t kHeaderTooLarge = std::numeric_limits<std::size_t>::max();
    static constexpr std::size_t kHeaderNoRoom = std::numeric_limits<std::size_t>::max() - 1;

    // Reads until the buffer holds the whole header block; returns its length (the blank line
    // included), kHeaderClosed when the connection ended or timed out first, kHeaderTooLarge when
    // the block would exceed the limit, kHeaderNoRoom when the header budget has no room for it.
    asio::awaitable<std::size_t> read_header_block(Connection& c, Clock::time_point deadline) {
        std::size_t scanned = 0;
        for (;;) {
            std::string_view data(static_cast<const char*>(c.buffer.cdata().data()), c.buffer.size());
            auto end = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
            if (end != std::string_view::npos) {
                if (end + 4 > options.header_limit) co_return kHeaderTooLarge;
                co_return end + 4;
            }
            if (data.size() >= options.header_limit) co_return kHeaderTooLarge;
            scanned = data.size();
            // Within the connection's own allowance, reads stop at its end: a header that fits
            // there never takes from the budget.
            const std::size_t want =
                data.size() < kHeaderAllowance ? kHeaderAllowance - data.size() : kReadChunk;
            if (!c.make_room(want, true)) co_return kHeaderNoRoom;
            c.stream.expires_at(deadline);
            auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(want), kTok);
            if (ec) co_return kHeaderClosed;
            c.buffer.commit(n);
        }
    }

    // Counts a request refused before it reached a route, and writes the refusal.
    asio::awaitable<void> refuse(Connection& c, bhttp::verb method, bhttp::status status, unsigned version,
                                 Clock::time_point started, std::string_view why = {}) {
        count_unmatched(c, method, status, started);
        co_await write_refusal(c, status, version, why);
    }

    // Parses the header block read_header_block found (or the reason it found none) into
    // `parser`. False when the connection is to end: it closed, or the header was refused (and the
    // refusal written). Called once the block is in, so a connection waiting for its header holds
    // no frame of this.
    asio::awaitable<bool> parse_head(Connection& c, RequestParser& parser, std::size_t header_length,
                                     Clock::time_point started) {
        if (header_length == kHeaderClosed) co_return false;
        if (header_length == kHeaderTooLarge) {
            co_await refuse(c, bhttp::verb::unknown, bhttp::status::request_header_fields_too_large, 11,
                            started);
            co_return false;
        }
        if (header_length == kHeaderNoRoom) {
            co_await refuse(c, bhttp::verb::unknown, bhttp::status::service_unavailable, 11, started,
                            kHeaderMemoryFull);
            co_return false;
        }
        // The header block is already bounded; limits on the body are per read_body call, so the
        // parser must not refuse a large Content-Length up front.
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        std::size_t used = 0;
        bool field_too_large = false;
        // The parser throws for a single field beyond its 64 KiB storage; that must not escape
        // into the event loop.
        try {
            used = parser.put(asio::buffer(c.buffer.cdata().data(), header_length), ec);
        } catch (const std::length_error&) {
            field_too_large = true;
        } catch (const std::exception&) {
            ec = bhttp::error::bad_value;
        }
        if (field_too_large || ec == bhttp::error::header_limit) {
            co_await refuse(c, bhttp::verb::unknown, bhttp::status::request_header_fields_too_large, 11,
                            started);
            co_return false;
        }
        if (ec || !parser.is_header_done()) {
            co_await refuse(c, bhttp::verb::unknown, bhttp::status::bad_request, 11, started);
            co_return false;
        }
        c.buffer.consume(used);
        parser.eager(true);
        auto& head = parser.get();
        if (auto framing = check_framing(head.version(), head); framing.verdict != Framing::ok) {
            auto status = framing.verdict == Framing::not_implemented ? bhttp::status::not_implemented
                                                                      : bhttp::status::bad_request;
            co_await refuse(c, head.method(), status, head.version(), started);
            co_return false;
        }
        co_return true;
    }

    // Where a request goes: its route's handler, or a redirect (a path differing from a route by
    // its trailing slash), or neither (the plain 404).
    struct Routing {
        bhttp::verb method = bhttp::verb::unknown;
        const Handler* handler = nullptr;
        std::size_t route_index = 0;
        std::optional<std::string> redirect_to;
    };

    // Fills in the request's decoded path, query and client address and finds where it goes. A
    // path with a bad escape is kept as sent and matches no route.
    Routing route(Context& ctx, const Connection& c) {
        auto target = split_target(ctx.request.target());
        auto decoded = percent_decode(target.path, false);
        ctx.path = decoded ? std::move(*decoded) : std::string(target.path);
        ctx.query.assign(target.query);
        ctx.remote_address = client_address(ctx.request, c.peer);

        Routing routing;
        routing.method = ctx.request.method();
        if (decoded) {
            if (auto m = router.match(routing.method, ctx.path)) {
                routing.handler = m->handler;
                routing.route_index = m->index;
                ctx.params = std::move(m->params);
                ctx.routed = true;
            } else {
                routing.redirect_to = router.redirect(routing.method, ctx.path);
            }
        }
        return routing;
    }

    void count_answered(const Connection& c, const Context& ctx, const Routing& routing,
                        Clock::time_point started) {
        if (auto* metrics = options.metrics.get()) {
            auto slot =
                routing.handler != nullptr ? routing.route_index : metrics->unmatched_slot(routing.method);
            metrics->record(c.worker, slot, ctx.response.result_int(), Clock::now() - started);
        }
    }

    // Reads one request header, answers the request, and says whether the connection stays open.
    asio::awaitable<bool> handle_request(Connection& c) {
        auto started = Clock::now();
        auto read_deadline = started + options.read_timeout;
        auto header_length = co_await read_header_block(c, read_deadline);
        RequestParser parser;
        if (!co_await parse_head(c, parser, header_length, started)) co_return false;
        auto& head = parser.get();

        Context ctx;
        ctx.worker = c.worker;
        ctx.started = started;
        ctx.deadline = Clock::now() + options.write_timeout;
        bool expect_continue =
            head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue");
        bool request_keep_alive = parser.keep_alive();
        ctx.request = std::move(head.base());
        SocketBodyReader reader(c, parser, read_deadline, expect_continue, kHeaderAllowance);
        ctx.body_reader = &reader;
        SocketBodyWriter writer(*this, c, reader, request_keep_alive);
        ctx.body_writer = &writer;
        const Routing routing = route(ctx, c);

        bool logged = !routing.redirect_to;
        std::chrono::nanoseconds elapsed{};
        if (routing.redirect_to) {
            answer_redirect(ctx, *routing.redirect_to);
        } else {
            auto begin = Clock::now();
            c.watch(Watching::handler, ctx.deadline);
            co_await run_pipeline(ctx, routing.handler);
            c.unwatch();
            elapsed = Clock::now() - begin;
            // A body refused for want of memory is no malformed request, whatever the handler
            // made of its failure to read it.
            if (reader.refused_for_memory())
                ctx.respond(
                    bhttp::status::service_unavailable, "text/plain; charset=utf-8",
                    refusal_text(bhttp::status::service_unavailable, "request body: " + reader.error()));
        }

        bool keep = request_keep_alive && !shutting_down;
        bool drain_after = false;
        if (!reader.done()) {
            drain_after = keep && reader.drainable(options.drain_limit);
            keep = drain_after;
        }

        // Counted before the answer goes out, so a caller that has its answer finds it counted.
        count_answered(c, ctx, routing, started);

        // An answer written while it was made has gone out already, or was cut.
        if (writer.started()) {
            // A cut answer's connection ends before its line may wait for room in the log queue.
            if (!writer.finished()) writer.end_unfinished();
            if (logged) co_await log_access(c, ctx, elapsed);
            if (writer.bytes() >= kLargeBody) release_memory_soon();
            co_return writer.keep();
        }

        bool written = false;
        if (Clock::now() < ctx.deadline) {
            written = co_await write_response(c, ctx, keep);
        }
        const bool large = reader.received() >= kLargeBody || ctx.body().size() >= kLargeBody;
        if (logged) co_await log_access(c, ctx, elapsed);
        if (large) release_memory_soon();
        if (!written) co_return false;
        if (drain_after && !co_await reader.drain(options.drain_limit)) co_return false;
        co_return keep;
    }

    asio::awaitable<bool> write_response(Connection& c, Context& ctx, bool keep) {
        auto& res = ctx.response;
        res.version(ctx.request.version() == 10 ? 10 : 11);
        res.keep_alive(keep);
        auto code = res.result_int();
        if (code / 100 == 1 || code == 204 || code == 304) {
            ctx.clear_body();
            res.erase(bhttp::field::content_length);
        } else {
            res.content_length(ctx.body().size());
        }
        if (!res.count(bhttp::field::date)) res.set(bhttp::field::date, http_date());
        c.head.clear();
        append_response_head(c.head, res);
        // A HEAD answer says how long the body would be; the body itself is not sent.
        std::string_view body;
        if (ctx.request.method() != bhttp::verb::head) body = ctx.body();
        std::array<asio::const_buffer, 2> parts{asio::buffer(c.head), asio::buffer(body.data(), body.size())};
        boost::system::error_code ec;
        // Most answers fit in the socket's send buffer and go out at once, without a timer or the
        // reset option; only the rest of a larger one is written under the deadline.
        std::size_t sent = c.stream.socket().write_some(parts, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            ec = {};
            sent = 0;
        }
        const std::size_t total = c.head.size() + body.size();
        if (!ec && sent < total) {
            if (sent < c.head.size()) {
                parts[0] += sent;
            } else {
                parts[0] = asio::const_buffer();
                parts[1] += sent - c.head.size();
            }
            c.stream.expires_at(ctx.deadline);
            // Reset when the write deadline passes; back to an orderly close once all is handed over.
            set_abortive_close(c.stream.socket(), true);
            std::tie(ec, std::ignore) = co_await asio::async_write(c.stream, parts, kTok);
            if (!ec) set_abortive_close(c.stream.socket(), false);
        }
        if (c.head.capacity() > kKeptHead) std::string().swap(c.head);
        co_return !ec;
    }

    void answer_redirect(Context& ctx, const std::string& path) {
        std::string location = forwarded_prefix(ctx.header("X-Forwarded-Prefix"));
        location += encode_path(path);
        if (!ctx.query.empty()) {
            location += '?';
            location += ctx.query;
        }
        bool get = ctx.request.method() == bhttp::verb::get;
        ctx.response.result(get ? bhttp::status::moved_permanently : bhttp::status::temporary_redirect);
        if (get) {
            ctx.response.set(bhttp::field::content_type, "text/html; charset=utf-8");
            ctx.response.body() = "<a href=\"" + html_escape(location) + "\">Moved Permanently</a>.\n\n";
        }
        ctx.response.set(bhttp::field::location, location);
        ctx.responded = true;
    }

    // Global steps, then the route's handler or the plain 404.
    asio::awaitable<void> run_chain(Context& ctx, const Handler* handler) {
        for (const auto& step : steps) {
            co_await step(ctx);
            if (ctx.stopped) co_return;
        }
        if (handler) {
            co_await (*handler)(ctx);
        } else {
            ctx.respond(bhttp::status::not_found, "text/plain", "404 page not found");
        }
    }

    // Fault guard around the chain and the finishing step.
    asio::awaitable<void> run_pipeline(Context& ctx, const Handler* handler) {
        std::string fault;
        try {
            co_await run_chain(ctx, handler);
            if (options.finish) co_await options.finish(ctx);
            co_return;
        } catch (const std::exception& e) {
            fault = describe(e);
        } catch (...) {
            fault = "unknown exception";
        }
        options.fault_log(format_fault_report(local_now(), ctx.request, fault));
        ctx.stop();
        if (!ctx.responded) {
            ctx.response = {};
            ctx.response.result(bhttp::status::internal_server_error);
            ctx.responded = true;
        }
    }

    // Writes the request's access line. While it waits for room in the log queue (standard output
    // not read), the request holds only the line: its header, path and answer go first. The share
    // of the header memory its header took stays taken until then, so that the lines of requests
    // waiting stay within that bound too.
    asio::awaitable<void> log_access(Connection& c, Context& ctx, std::chrono::nanoseconds elapsed) {
        std::string line = access_line(ctx, elapsed);
        const std::string tenant(ctx.state ? ctx.state->tenant() : std::string_view());
        ctx.request = {};
        std::string().swap(ctx.path);
        std::string().swap(ctx.query);
        ctx.clear_body();
        ctx.response = {};
        if (c.buffer.size() == 0 && c.buffer.capacity() > kKeptBuffer) c.buffer.shrink_to_fit();
        co_await options.access_log(std::move(line), tenant);
    }

    std::string access_line(const Context& ctx, std::chrono::nanoseconds elapsed) {
        AccessRecord record;
        record.local_time = local_now();
        record.status = static_cast<int>(ctx.response.result_int());
        record.elapsed = elapsed;
        record.client = ctx.remote_address;
        record.method = ctx.request.method_string();
        record.path = ctx.path;
        record.query = ctx.query;
        record.errors = &ctx.errors;
        return format_access_line(record, colour);
    }
};

Server::Server(std::vector<asio::io_context*> workers, Router router, std::vector<Handler> global_steps,
               ServerOptions options)
    : impl_(std::make_shared<Impl>(std::move(workers), std::move(router), std::move(global_steps),
                                   std::move(options))) {}

Server::~Server() = default;

util::Status Server::listen(const std::string& host, std::int64_t port) {
    return bind_and_listen(impl_->acceptor, host, port);
}

std::uint16_t Server::port() const {
    boost::system::error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

void Server::start() {
    auto self = impl_;
    self->accepting = true;
    auto loop = Impl::accept_loop(self);
    asio::co_spawn(*self->workers[0], std::move(loop), [](std::exception_ptr) {});
}

util::Status Server::shutdown(std::chrono::milliseconds deadline) {
    auto self = impl_;
    self->shutting_down = true;
    asio::post(*self->workers[0], [self] {
        boost::system::error_code ec;
        self->acceptor.close(ec);
        if (self->accept_timer) self->accept_timer->cancel();
    });
    for (std::size_t i = 0; i < self->workers.size(); ++i) {
        asio::post(*self->workers[i], [self, i] {
            for (auto* c : self->registry[i])
                if (c->idle) c->stream.close();
        });
    }
    std::unique_lock lock(self->live_mutex);
    if (!self->live_cv.wait_for(lock, deadline, [&] { return self->live.load() == 0 && !self->accepting; }))
        return util::fail("server shutdown: context deadline exceeded");
    return {};
}

}  // namespace brimvale::http
