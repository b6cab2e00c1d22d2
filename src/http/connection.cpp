// One client connection: its read buffer and header room, the watch timer, the read of a request's
// header block, the serve loop and the lingering close.

#include "http/connection.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <string_view>

#include "http/server_impl.hpp"

namespace brimvale::http::detail {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t kIdleChunk = 4 * 1024;  // kept by every idle connection while it waits
constexpr auto kLingerTime = 500ms;           // reading what the client still sends before closing
constexpr std::size_t kLingerBytes = 256 * 1024;
// Header blocks up to this size are quick work for the header budget and may take its reserve
// (the half that larger blocks leave to them), so that ordinary requests still find room and the
// allocator's own overhead for many growing buffers stays inside the bound.
constexpr std::size_t kSmallHeader = 32 * 1024;

// Half-closes, then reads and drops what the client still sends for a short while: closing with
// unread data would reset the connection and could destroy the response in flight.
asio::awaitable<void> close(Connection& c) {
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

}  // namespace

void set_abortive_close(tcp::socket& socket, bool on) {
    boost::system::error_code ignored;
    socket.set_option(asio::socket_base::linger(on, 0), ignored);
}

int unsent_bytes(tcp::socket& socket) {
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) != 0) return 0;
    return queued;
}

struct Connection::Watch {
    explicit Watch(Connection& c) : connection(&c), timer(c.stream.get_executor()) {}
    Connection* connection;
    asio::steady_timer timer;
    Watching what = Watching::nothing;
};

Connection::Connection(Server::Impl& impl, std::size_t worker, tcp::socket socket)
    : impl(impl), worker(worker), stream(std::move(socket)) {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string();
    impl.registry[worker].insert(this);
}

Connection::~Connection() {
    if (watch_) {
        watch_->connection = nullptr;
        watch_->timer.cancel();
    }
    release_buffer_charge();
    impl.left_idle(*this);
    impl.registry[worker].erase(this);
    impl.connection_ended();
}

void Connection::watch(Watching what, Clock::time_point until) {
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

void Connection::unwatch() {
    watch_->what = Watching::nothing;
    watch_->timer.cancel();
}

char* Connection::scratch(std::size_t size) {
    if (scratch_size_ < size) {
        scratch_ = std::make_unique<char[]>(size);
        scratch_size_ = size;
    }
    return scratch_.get();
}

bool Connection::make_room(std::size_t bytes, bool header) {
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

void Connection::trim_buffer() {
    if (scratch_size_ > kScratchSize) {
        scratch_.reset();
        scratch_size_ = 0;
    }
    if (buffer.size() != 0) return;
    if (buffer_charge == 0 && buffer.capacity() <= kKeptBuffer) return;
    buffer.shrink_to_fit();
    release_buffer_charge();
}

void Connection::release_buffer_charge() {
    if (buffer_charge > 0) impl.header_budget->give_back({}, buffer_charge);
    buffer_charge = 0;
}

asio::awaitable<std::size_t> Connection::read_header_block(Clock::time_point deadline) {
    std::size_t scanned = 0;
    for (;;) {
        std::string_view data(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        auto end = data.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
        if (end != std::string_view::npos) {
            if (end + 4 > impl.options.header_limit) co_return kHeaderTooLarge;
            co_return end + 4;
        }
        if (data.size() >= impl.options.header_limit) co_return kHeaderTooLarge;
        scanned = data.size();
        // Within the connection's own allowance, reads stop at its end: a header that fits
        // there never takes from the budget.
        const std::size_t want = data.size() < kHeaderAllowance ? kHeaderAllowance - data.size() : kReadChunk;
        if (!make_room(want, true)) co_return kHeaderNoRoom;
        stream.expires_at(deadline);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(want), kTok);
        if (ec) co_return kHeaderClosed;
        buffer.commit(n);
    }
}

asio::awaitable<void> serve(std::shared_ptr<Server::Impl> server, std::size_t worker, tcp::socket socket) {
    Connection c(*server, worker, std::move(socket));
    for (;;) {
        if (c.buffer.size() == 0) {
            if (server->shutting_down) break;
            c.trim_buffer();
            server->became_idle(c);
            c.stream.expires_never();
            c.watch(Watching::idle, Clock::now() + server->options.idle_timeout);
            auto [ec, n] = co_await c.stream.async_read_some(c.buffer.prepare(kIdleChunk), kTok);
            c.unwatch();
            server->left_idle(c);
            if (ec) break;
            c.buffer.commit(n);
        }
        bool keep = co_await server->handle_request(c);
        if (!keep) break;
    }
    co_await close(c);
}

}  // namespace brimvale::http::detail
