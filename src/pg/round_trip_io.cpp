// A round trip's system calls: what libpq sends while its statements are queued leaves in one
// write, through the process's own send(), and each of its waits has one timer, the connection's.

#include <fmt/format.h>
#include <libpq-fe.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "pg/connection.hpp"

namespace brimvale::pg {

namespace {

using boost::system::error_code;

// A write of libpq's up to this size, made while statements are being queued, is held until the
// queue is sent; a larger one goes out at once with what is held in front of it. Holding is a copy,
// so it is kept to the small messages that make up most pipelines.
constexpr std::size_t kHeldWrite = 16 * 1024;

// The connections whose libpq writes this thread gathers right now (one, mostly).
thread_local std::vector<Connection*> t_gathering;

}  // namespace

void Connection::pipe_gather() {
    gather_open_ = true;
    if (gather_fd_ >= 0) return;
    gather_fd_ = PQsocket(conn_);
    if (gather_fd_ < 0) return;
    t_gathering.push_back(this);
}

void Connection::ungather() noexcept {
    gather_open_ = false;
    held_.clear();
    if (gather_fd_ < 0) return;
    gather_fd_ = -1;
    std::erase(t_gathering, this);
}

bool Connection::route_send(int fd, const void* buf, std::size_t len, int flags, long& result) noexcept {
    for (Connection* c : t_gathering) {
        if (c->gather_fd_ == fd) {
            result = c->gathered_send(buf, len, flags);
            return true;
        }
    }
    return false;
}

// What libpq writes while statements are queued is held when small; anything else goes out
// behind what is held, in one write. libpq learns of a write that did not take all that was held
// as one that would block, and tries again later: its bytes never overtake ours.
long Connection::gathered_send(const void* buf, std::size_t len, int flags) noexcept {
    if (gather_open_ && held_.size() + len <= kHeldWrite) {
        held_.append(static_cast<const char*>(buf), len);
        return static_cast<long>(len);
    }
    iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<void*>(buf), len}};
    msghdr msg{};
    msg.msg_iov = held_.empty() ? parts + 1 : parts;
    msg.msg_iovlen = held_.empty() ? 1 : 2;
    const long sent = ::sendmsg(gather_fd_, &msg, flags);
    ++pipeline_writes_;
    if (sent < 0) return sent;
    const std::size_t held = held_.size();
    if (static_cast<std::size_t>(sent) < held) {
        held_.erase(0, static_cast<std::size_t>(sent));
        errno = EAGAIN;
        return -1;
    }
    held_.clear();
    return sent - static_cast<long>(held);
}

// Writes what is held without libpq (whose own buffer may be empty by now); false on a failure
// other than a full socket buffer.
bool Connection::push_held() noexcept {
    const long sent = ::sendto(gather_fd_, held_.data(), held_.size(), MSG_NOSIGNAL, nullptr, 0);
    ++pipeline_writes_;
    if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    held_.erase(0, static_cast<std::size_t>(sent));
    return true;
}

util::Error Connection::send_failed() {
    broken_ = true;
    util::Error e(fmt::format("could not send data to server: {}", std::strerror(errno)));
    e.connection_lost = true;
    return e;
}

// The deadline of a wait in a pipeline: the connection's own timer, which cancels the wait on the
// socket when it runs out, instead of a timer of its own and a group of two waits for every wait.
// It is left as soon as the wait is over, so that no timer outlives the waiting.
void Connection::watch_pipeline(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return;
    pipe_watching_ = true;
    pipe_timed_out_ = false;
    pipe_timer_.expires_at(deadline);
    pipe_timer_.async_wait([self = self_, watch = ++pipe_watch_](const error_code& ec) {
        Connection* c = self->conn;
        if (ec || c == nullptr || c->pipe_watch_ != watch || !c->pipe_watching_) return;
        c->pipe_timed_out_ = true;
        error_code ignored;
        c->sd_.cancel(ignored);  // ends the wait in progress, which then reports the time-out
    });
}

void Connection::unwatch_pipeline() noexcept {
    if (!pipe_watching_) return;
    pipe_watching_ = false;
    pipe_timed_out_ = false;
    ++pipe_watch_;
    try {
        pipe_timer_.cancel();
    } catch (const boost::system::system_error&) {
        // A timer that cannot be cancelled fires into a watch that is no longer its own.
    }
}

}  // namespace brimvale::pg

// libpq writes to its socket with send(); this definition comes before the C library's, so that a
// connection gathering its pipeline's writes (Connection::pipe_gather) sees them. Every other
// socket's send() is the plain system call, as in the C library.
extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    long result = 0;
    if (!brimvale::pg::Connection::route_send(fd, buf, len, flags, result))
        return ::sendto(fd, buf, len, flags, nullptr, 0);
    return result;
}
