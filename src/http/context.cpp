#include "http/context.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "http/body_reader.hpp"
#include "http/body_writer.hpp"
#include "http/form.hpp"

namespace brimvale::http {

std::string_view Context::header(std::string_view name) const { return request[name]; }

std::string_view Context::param(std::string_view name) const {
    for (const auto& [n, v] : params)
        if (n == name) return v;
    return {};
}

std::optional<std::string> Context::query_value(std::string_view name) const {
    return find_urlencoded(query, name);
}

asio::awaitable<util::Result<std::string>> Context::read_body(std::size_t limit) {
    std::string body;
    if (!body_reader) co_return body;
    if (state) co_await state->waiting_for_client();
    if (auto length = body_reader->content_length(); length) {
        // Checked before the reserve, so a huge declared length fails without allocating. It also
        // keeps the length within size_t for the cast below.
        if (*length > limit) co_return util::fail("request body too large");
        body.reserve(static_cast<std::size_t>(*length));
    }
    for (;;) {
        auto piece = co_await body_reader->read_some();
        if (!piece) co_return util::fail(std::move(piece).error());
        if (piece->empty()) break;
        // body.size() is at most limit here, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a piece of 2 fits and one of 3 fails.
        if (piece->size() > limit - body.size()) co_return util::fail("request body too large");
        body.append(*piece);
    }
    co_return body;
}

asio::awaitable<util::Status> Context::read_body_stream(std::function<util::Status(std::string_view)> sink,
                                                        std::uint64_t limit, std::chrono::milliseconds stall,
                                                        std::function<void()> stalled) {
    if (!body_reader) co_return util::Status{};
    if (state) co_await state->waiting_for_client();
    if (auto length = body_reader->content_length(); length && *length > limit)
        co_return util::fail("request body too large");
    // The watch runs on this request's own executor, so it fires only while this coroutine waits
    // for the client. One timer serves every wait: it is armed when a wait finds it idle, and on
    // firing either calls (once per wait) or moves on to the current wait's own moment, so that a
    // flowing body costs no timer work per piece. A firing still queued when the wait it was
    // meant for is over finds no wait and does nothing.
    struct Watch {
        explicit Watch(asio::any_io_executor ex) : timer(std::move(ex)) {}
        asio::steady_timer timer;
        Clock::time_point since{};
        std::uint64_t wait = 0;
        std::uint64_t called_for = 0;
        bool waiting = false;
        bool armed = false;
    };
    std::shared_ptr<Watch> watch;
    if (stalled) watch = std::make_shared<Watch>(co_await asio::this_coro::executor);
    struct Fire {
        std::shared_ptr<Watch> w;
        std::chrono::milliseconds stall;
        std::function<void()>* stalled;
        void arm(Clock::time_point at) const {
            w->armed = true;
            w->timer.expires_at(at);
            w->timer.async_wait(*this);
        }
        void operator()(const boost::system::error_code& ec) const {
            w->armed = false;
            if (ec || !w->waiting) return;
            if (Clock::now() < w->since + stall) {
                arm(w->since + stall);
                return;
            }
            if (w->called_for == w->wait) return;
            w->called_for = w->wait;
            (*stalled)();
        }
    };
    // Whatever ends the reading, the watch goes with it.
    struct Unwatch {
        std::shared_ptr<Watch>& w;
        ~Unwatch() {
            if (w && w->armed) w->timer.cancel();
        }
    } unwatch{watch};
    std::uint64_t total = 0;
    for (;;) {
        if (watch) {
            watch->since = Clock::now();
            watch->waiting = true;
            ++watch->wait;
            if (!watch->armed) Fire{watch, stall, &stalled}.arm(watch->since + stall);
        }
        auto piece = co_await body_reader->read_some();
        if (watch) watch->waiting = false;
        if (!piece) co_return util::fail(std::move(piece).error());
        if (piece->empty()) break;
        if (piece->size() > limit - total) co_return util::fail("request body too large");
        total += piece->size();
        if (auto st = sink(*piece); !st) co_return st;
    }
    co_return util::Status{};
}

bool Context::body_consumed() const noexcept { return !body_reader || body_reader->done(); }

namespace {

void set_head(bhttp::response<bhttp::string_body>& response, bhttp::status status,
              std::string_view content_type) {
    response.result(status);
    if (content_type.empty()) {
        response.erase(bhttp::field::content_type);
    } else {
        response.set(bhttp::field::content_type, content_type);
    }
}

}  // namespace

void Context::respond(bhttp::status status, std::string_view content_type, std::string body) {
    set_head(response, status, content_type);
    clear_body();
    response.body() = std::move(body);
    responded = true;
}

void Context::respond(bhttp::status status, std::string_view content_type, std::shared_ptr<const void> owner,
                      std::string_view body) {
    set_head(response, status, content_type);
    // The owner parameter holds its own reference, so this reset cannot free the memory behind
    // body even if the same owner was set before.
    clear_body();
    body_owner_ = std::move(owner);
    body_view_ = body;
    // Without an owner the view could outlive what it shows; an empty body is all it can be.
    if (!body_owner_) body_view_ = {};
    responded = true;
}

void Context::begin_stream(bhttp::status status, std::string_view content_type) {
    respond(status, content_type, std::string());
    response.body().reserve(kBufferedAnswer);
}

std::size_t Context::answer_kept() const noexcept { return stream_started() ? 0 : response.body().size(); }

bool Context::stream_started() const noexcept { return body_writer != nullptr && body_writer->started(); }

asio::awaitable<util::Status> Context::write_body(std::string_view piece) {
    if (stream_started()) co_return co_await body_writer->write(piece);
    auto& kept = response.body();
    kept.append(piece);
    if (body_writer == nullptr || kept.size() < keep_limit_) co_return util::Status{};
    // The kept part leaves as the first piece; its room is given back once it has.
    auto st = co_await body_writer->start(*this, kept);
    std::string().swap(kept);
    co_return st;
}

asio::awaitable<util::Status> Context::end_stream() {
    if (!stream_started()) co_return util::Status{};
    co_return co_await body_writer->finish();
}

bool Context::cut_stream(std::string error) {
    if (!stream_started()) {
        clear_body();
        return false;
    }
    errors.push_back(std::move(error));
    body_writer->cut();
    stop();
    return true;
}

void Context::clear_body() noexcept {
    response.body().clear();
    body_owner_.reset();
    body_view_ = {};
}

}  // namespace brimvale::http
