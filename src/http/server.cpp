// The Server and the path of one request through it: the header parsed and refused, the route or
// redirect found, the chain run under the fault guard, the answer written, the access line logged.

#include "http/server.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <limits>

#include "http/access_log.hpp"
#include "http/framing.hpp"
#include "http/listen.hpp"
#include "http/request_metrics.hpp"
#include "http/response_writer.hpp"
#include "http/server_impl.hpp"
#include "http/socket_body_reader.hpp"
#include "http/url.hpp"
#include "util/logging.hpp"

namespace brimvale::http {

namespace beast = boost::beast;
using detail::kHeaderAllowance;
using detail::kKeptBuffer;
using detail::RequestParser;
using detail::SocketBodyReader;
using detail::SocketBodyWriter;
using detail::Watching;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kLargeBody = 256 * 1024;  // a request or response body this large ...
constexpr auto kTrimDelay = 1s;                 // ... gives freed memory back this long after

constexpr std::string_view kHeaderMemoryFull = "the header memory of all connections is full";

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

}  // namespace

Server::Impl::Impl(std::vector<asio::io_context*> w, Router r, std::vector<Handler> s, ServerOptions o)
    : workers(std::move(w)),
      router(std::move(r)),
      steps(std::move(s)),
      options(std::move(o)),
      acceptor(*workers.at(0)),
      registry(workers.size()),
      idle_lists(std::make_unique<IdleConnections[]>(workers.size())) {
    if (options.header_budget > 0) {
        // Larger header blocks (lasting work) leave half of the budget to the smaller ones.
        header_budget =
            std::make_unique<MemoryBudget>(util::FairShare::Limits{.capacity = options.header_budget,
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

void Server::Impl::release_memory_soon() {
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

void Server::Impl::count_unmatched(const Connection& c, bhttp::verb method, bhttp::status status,
                                   Clock::time_point started) {
    if (auto* metrics = options.metrics.get())
        metrics->record(c.worker, metrics->unmatched_slot(method), static_cast<unsigned>(status),
                        Clock::now() - started);
}

// Counts a request refused before it reached a route, and writes the refusal.
asio::awaitable<void> Server::Impl::refuse(Connection& c, bhttp::verb method, bhttp::status status,
                                           unsigned version, Clock::time_point started,
                                           std::string_view why) {
    count_unmatched(c, method, status, started);
    co_await detail::write_refusal(c, status, version, why);
}

// Parses the header block read_header_block found (or the reason it found none) into
// `parser`. False when the connection is to end: it closed, or the header was refused (and the
// refusal written). Called once the block is in, so a connection waiting for its header holds
// no frame of this.
asio::awaitable<bool> Server::Impl::parse_head(Connection& c, RequestParser& parser,
                                               std::size_t header_length, Clock::time_point started) {
    if (header_length == Connection::kHeaderClosed) co_return false;
    if (header_length == Connection::kHeaderTooLarge) {
        co_await refuse(c, bhttp::verb::unknown, bhttp::status::request_header_fields_too_large, 11, started);
        co_return false;
    }
    if (header_length == Connection::kHeaderNoRoom) {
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
        co_await refuse(c, bhttp::verb::unknown, bhttp::status::request_header_fields_too_large, 11, started);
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
struct Server::Impl::Routing {
    bhttp::verb method = bhttp::verb::unknown;
    const Handler* handler = nullptr;
    std::size_t route_index = 0;
    std::optional<std::string> redirect_to;
};

// Fills in the request's decoded path, query and client address and finds where it goes. A
// path with a bad escape is kept as sent and matches no route.
Server::Impl::Routing Server::Impl::route(Context& ctx, const Connection& c) {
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

void Server::Impl::count_answered(const Connection& c, const Context& ctx, const Routing& routing,
                                  Clock::time_point started) {
    if (auto* metrics = options.metrics.get()) {
        auto slot =
            routing.handler != nullptr ? routing.route_index : metrics->unmatched_slot(routing.method);
        metrics->record(c.worker, slot, ctx.response.result_int(), Clock::now() - started);
    }
}

// Reads one request header, answers the request, and says whether the connection stays open.
asio::awaitable<bool> Server::Impl::handle_request(Connection& c) {
    auto started = Clock::now();
    auto read_deadline = started + options.read_timeout;
    auto header_length = co_await c.read_header_block(read_deadline);
    RequestParser parser;
    if (!co_await parse_head(c, parser, header_length, started)) co_return false;
    auto& head = parser.get();

    Context ctx;
    ctx.worker = c.worker;
    ctx.started = started;
    ctx.deadline = Clock::now() + options.write_timeout;
    bool expect_continue = head.version() >= 11 && beast::iequals(head[bhttp::field::expect], "100-continue");
    bool request_keep_alive = parser.keep_alive();
    ctx.request = std::move(head.base());
    SocketBodyReader reader(c, parser, read_deadline, expect_continue, kHeaderAllowance);
    ctx.body_reader = &reader;
    SocketBodyWriter writer(c, reader, request_keep_alive);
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
                detail::refusal_text(bhttp::status::service_unavailable, "request body: " + reader.error()));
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
        written = co_await detail::write_response(c, ctx, keep);
    }
    const bool large = reader.received() >= kLargeBody || ctx.body().size() >= kLargeBody;
    if (logged) co_await log_access(c, ctx, elapsed);
    if (large) release_memory_soon();
    if (!written) co_return false;
    if (drain_after && !co_await reader.drain(options.drain_limit)) co_return false;
    co_return keep;
}

void Server::Impl::answer_redirect(Context& ctx, const std::string& path) {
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
asio::awaitable<void> Server::Impl::run_chain(Context& ctx, const Handler* handler) {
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
asio::awaitable<void> Server::Impl::run_pipeline(Context& ctx, const Handler* handler) {
    std::string fault;
    try {
        co_await run_chain(ctx, handler);
        if (options.finish) co_await options.finish(ctx);
        co_return;
    } catch (...) {
        fault = describe_exception(std::current_exception());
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
asio::awaitable<void> Server::Impl::log_access(Connection& c, Context& ctx,
                                               std::chrono::nanoseconds elapsed) {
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

std::string Server::Impl::access_line(const Context& ctx, std::chrono::nanoseconds elapsed) {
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
