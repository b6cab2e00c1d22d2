#include "util/logging.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "util/budget.hpp"
#include "util/strconv.hpp"
#include "util/time.hpp"

namespace brimvale::util {

namespace {

// Taken during static initialisation, which is as close to process start as we can get cheaply.
const std::chrono::steady_clock::time_point g_process_start = std::chrono::steady_clock::now();

// Writes bytes to a descriptor with as few system calls as it takes, from where they are: a batch
// of lines is not copied into one buffer first (a line can hold a record of megabytes).
class FdWriter {
public:
    explicit FdWriter(int fd) : fd_(fd) { iov_.reserve(64); }
    void add(std::string_view bytes) {
        if (bytes.empty()) return;
        if (iov_.size() == IOV_MAX) flush();
        iov_.push_back({const_cast<char*>(bytes.data()), bytes.size()});
    }
    void flush() {
        while (!iov_.empty()) {
            const ssize_t n = ::writev(fd_, iov_.data(), static_cast<int>(iov_.size()));
            if (n < 0) {
                if (errno == EINTR) continue;
                iov_.clear();  // nowhere to report a failing log stream; the lines are dropped
                return;
            }
            // Drop what went out; a line written in part keeps its rest at the front.
            auto done = static_cast<std::size_t>(n);
            std::size_t k = 0;
            while (k < iov_.size() && done >= iov_[k].iov_len) done -= iov_[k++].iov_len;
            iov_.erase(iov_.begin(), iov_.begin() + static_cast<std::ptrdiff_t>(k));
            if (!iov_.empty()) {
                iov_.front().iov_base = static_cast<char*>(iov_.front().iov_base) + done;
                iov_.front().iov_len -= done;
            }
        }
    }

private:
    int fd_;
    std::vector<iovec> iov_;
};

// Writes the lines in order; the long pieces of a line are escaped a slice at a time as they go.
void write_all(int fd, const std::vector<LineText>& lines) {
    FdWriter out(fd);
    std::string scratch;
    for (const LineText& line : lines) {
        line.write(scratch, [&](std::string_view bytes, bool transient) {
            out.add(bytes);
            // The scratch text is reused for the next slice.
            if (transient) out.flush();
        });
    }
    out.flush();
}

std::size_t utf8_length(std::string_view s) {
    return static_cast<std::size_t>(std::count_if(
        s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 when the
// first byte does not start one.
std::size_t utf8_sequence(std::string_view s, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (s.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool bare_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '/' || c == '@' || c == '^' || c == '_' || c == '+';
}

const char* level_colour(Level level) {
    switch (level) {
        case Level::panic:
        case Level::fatal:
        case Level::error:
            return "\x1b[31m";
        case Level::warning:
            return "\x1b[33m";
        case Level::info:
            return "\x1b[36m";
        case Level::debug:
        case Level::trace:
            return "\x1b[37m";
    }
    return "\x1b[0m";
}

}  // namespace

// ---- Sink ------------------------------------------------------------------------------------

// The service's own lines, counted against the queue's bound as a tenant of their own: no realm
// and no caller can be named so.
constexpr std::string_view kOwnLines("\0own", 4);

struct Sink::Impl {
    Impl(int f, FairShare::Limits queue) : fd(f), terminal(::isatty(f) == 1), room(queue) {}

    // A line whose bytes are already counted in `room` for `tenant`.
    void write(LineText line, std::string tenant, std::function<void()> written) {
        std::lock_guard lock(mu);
        if (!started) {
            started = true;
            // Detached so that a sink alive at process exit never needs joining; the destructor
            // waits for `exited` instead.
            std::thread([this] { run(); }).detach();
        }
        // A long line (a record of megabytes) goes out at once rather than after the moment
        // the writer lets lines gather: it holds that much memory until it is written.
        const bool large = line.held() >= kLargeLogLine;
        queue.push_back(std::move(line));
        tenants.push_back(std::move(tenant));
        if (written) callbacks.push_back(std::move(written));
        ++queued;
        urgent = urgent || large;
        // Only an idle writer needs waking, or one gathering lines when a long one came.
        if (idle || large) work.notify_one();
    }

    void flush() {
        std::unique_lock lock(mu);
        const std::uint64_t target = queued;
        done.wait(lock, [&] { return written >= target; });
    }

    void stop() {
        std::unique_lock lock(mu);
        if (!started) return;
        stopping = true;
        work.notify_one();
        done.wait(lock, [&] { return exited; });
    }

    void run() {
        std::vector<LineText> batch;
        std::vector<std::string> owners;
        std::vector<std::function<void()>> told;
        std::unique_lock lock(mu);
        // Whether the last pause found lines: while they keep coming the writer does not go idle,
        // so a busy service never has to wake it (no lock hand-off per batch either).
        bool busy = false;
        for (;;) {
            if (queue.empty()) {
                if (stopping) break;
                if (!busy) {
                    idle = true;
                    work.wait(lock, [&] { return !queue.empty() || stopping; });
                    idle = false;
                    if (queue.empty()) break;
                }
            }
            if (!stopping && !urgent) {
                // Let a busy service's lines gather for a moment: one write per batch instead of
                // per line keeps logging off the requests' critical path.
                work.wait_for(lock, std::chrono::milliseconds(2), [&] { return urgent || stopping; });
            }
            busy = !queue.empty();
            if (!busy) continue;
            urgent = false;
            batch.swap(queue);
            owners.swap(tenants);
            told.swap(callbacks);
            lock.unlock();
            write_all(fd, batch);
            const std::size_t lines = batch.size();
            // The lines' memory goes before their room does, and before their writers hear of it.
            std::vector<std::pair<std::string, std::uint64_t>> freed;  // by tenant; few at a time
            for (std::size_t i = 0; i < lines; ++i) {
                auto it = std::find_if(freed.begin(), freed.end(),
                                       [&](const auto& f) { return f.first == owners[i]; });
                if (it == freed.end()) it = freed.emplace(freed.end(), std::move(owners[i]), 0);
                it->second += batch[i].held();
            }
            batch.clear();
            owners.clear();
            for (const auto& [tenant, bytes] : freed) room.give_back(tenant, bytes);
            for (auto& tell : told) tell();
            told.clear();
            lock.lock();
            written += lines;
            done.notify_all();
        }
        exited = true;
        done.notify_all();
    }

    const int fd;
    const bool terminal;
    std::mutex mu;
    std::condition_variable work;
    std::condition_variable done;
    std::vector<LineText> queue;
    std::vector<std::string> tenants;              // whose room each line of `queue` takes
    std::vector<std::function<void()>> callbacks;  // of lines in `queue`, for when they are written
    std::uint64_t queued = 0;
    std::uint64_t written = 0;
    bool started = false;
    bool idle = false;
    bool stopping = false;
    bool exited = false;
    bool urgent = false;  // a long line is queued
    // The bytes of lines queued and being written, by tenant (its own mutex: requests waiting for
    // room are woken from the writer's thread).
    MemoryBudget room;
};

namespace {

// Every live sink, so that lines still queued when the process exits are written. Never destroyed:
// the exit handler may run after static destructors of other objects.
struct Registry {
    std::mutex mu;
    std::vector<Sink*> sinks;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

void flush_all_at_exit() {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    for (auto* s : r.sinks) s->flush();
}

}  // namespace

Sink::Sink(int fd, FairShare::Limits queue) : impl_(new Impl(fd, queue)) {
    static std::once_flag once;
    std::call_once(once, [] { std::atexit(flush_all_at_exit); });
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    r.sinks.push_back(this);
}

Sink::~Sink() {
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        std::erase(r.sinks, this);
    }
    impl_->stop();
    delete impl_;
}

// Standard output and error live until the process ends; their writer threads are never joined.
Sink& Sink::out() {
    static auto* s = new Sink(STDOUT_FILENO);
    return *s;
}

Sink& Sink::err() {
    static auto* s = new Sink(STDERR_FILENO);
    return *s;
}

void Sink::write(std::string line, std::function<void()> written) {
    write(LineText(std::move(line)), std::move(written));
}
void Sink::write(LineText line, std::function<void()> written) {
    impl_->room.add(kOwnLines, line.held());
    impl_->write(std::move(line), std::string(kOwnLines), std::move(written));
}

boost::asio::awaitable<void> Sink::put(std::string line, std::string tenant) {
    const Work work = line.size() >= kLargeLogLine ? Work::lasting : Work::quick;
    if (!impl_->room.try_take(tenant, work, line.size()))
        (void)co_await impl_->room.take(tenant, work, line.size(), MemoryBudget::Clock::time_point::max());
    impl_->write(LineText(std::move(line)), std::move(tenant), {});
}

std::uint64_t Sink::queued_bytes() const { return impl_->room.in_use(); }
std::size_t Sink::waiting() const { return impl_->room.waiting(); }
void Sink::flush() { impl_->flush(); }
bool Sink::is_terminal() const noexcept { return impl_->terminal; }

// ---- formatting --------------------------------------------------------------------------------

std::string_view level_name(Level level) noexcept {
    switch (level) {
        case Level::panic:
            return "panic";
        case Level::fatal:
            return "fatal";
        case Level::error:
            return "error";
        case Level::warning:
            return "warning";
        case Level::info:
            return "info";
        case Level::debug:
            return "debug";
        case Level::trace:
            return "trace";
    }
    return "unknown";
}

namespace {

// Printable ASCII other than the quote and the backslash: copied as it is.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) t[c] = c != '"' && c != '\\';
    return t;
}();

// Appends the value as quote_value writes it between its quotes.
void append_escaped(std::string& out, std::string_view value) {
    char buf[12];
    while (!value.empty()) {
        // Printable ASCII other than the quote and the backslash goes out as it is, a run at a time.
        std::size_t run = 0;
        while (run < value.size() && kPlain[static_cast<unsigned char>(value[run])]) ++run;
        if (run > 0) {
            out.append(value.data(), run);
            value.remove_prefix(run);
            continue;
        }
        const auto c = static_cast<unsigned char>(value[0]);
        if (c >= 0x80) {
            char32_t cp = 0;
            const std::size_t len = utf8_sequence(value, cp);
            if (len == 0) {
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
                value.remove_prefix(1);
            } else if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029) {
                // C1 controls and the Unicode line separators would break the line on some readers.
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
                out += buf;
                value.remove_prefix(len);
            } else {
                out.append(value.substr(0, len));
                value.remove_prefix(len);
            }
            continue;
        }
        append_escaped_ascii(out, c);
        value.remove_prefix(1);
    }
}

// Appends the value as quote_value writes it, without building it on its own first.
void append_quoted_value(std::string& out, std::string_view value) {
    if (std::all_of(value.begin(), value.end(), bare_char)) {
        out.append(value);
        return;
    }
    out.reserve(out.size() + value.size() + 2);
    out += '"';
    append_escaped(out, value);
    out += '"';
}

// What format_line writes before the message: the level and time, and in logfmt the message's
// key and its opening quote.
std::string line_head(Level level, bool terminal, std::time_t now, std::int64_t uptime_sec) {
    std::string out;
    if (terminal) {
        std::string_view name = level_name(level).substr(0, 4);
        out += level_colour(level);
        for (char c : name) out += static_cast<char>(c - 'a' + 'A');
        out += "\x1b[0m";
        out += fmt::format("[{:04}] ", uptime_sec);
        return out;
    }
    out += "time=";
    append_quoted_value(out, format_local_rfc3339(now));
    out += " level=";
    out += level_name(level);
    out += " msg=\"";
    return out;
}

// Ends a line whose message (escaped in logfmt, as it is on a terminal) follows the head from
// `msg_start`: the terminal form's padding, or logfmt's closing quote, no quotes for a bare
// message and no msg pair for an empty one; then the newline. `padded` and `empty` say whether
// the message may need padding and whether it is empty, where `text` does not hold all of it.
std::string finish_line(std::string text, std::size_t msg_start, bool terminal, bool bare, bool padded,
                        bool empty) {
    if (terminal) {
        const std::size_t len = padded ? utf8_length(std::string_view(text).substr(msg_start)) : 44;
        if (len < 44) text.append(44 - len, ' ');
    } else if (empty) {
        text.resize(msg_start - std::string_view(" msg=\"").size());
    } else if (bare) {
        text.erase(msg_start - 1, 1);  // nothing was escaped: the text is the message itself
    } else {
        text += '"';
    }
    text += '\n';
    return text;
}

std::int64_t uptime_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                            g_process_start)
        .count();
}

}  // namespace

std::string quote_value(std::string_view value) {
    std::string out;
    append_quoted_value(out, value);
    return out;
}

std::string format_line(Level level, std::string_view msg, bool terminal, std::time_t now,
                        std::int64_t uptime_sec) {
    std::string out = line_head(level, terminal, now, uptime_sec);
    out.reserve(out.size() + msg.size() + 2);
    const std::size_t start = out.size();
    if (terminal) {
        out += msg;
    } else {
        append_escaped(out, msg);
    }
    return finish_line(std::move(out), start, terminal, std::all_of(msg.begin(), msg.end(), bare_char), true,
                       msg.empty());
}

std::string format_line(Level level, std::string_view msg, bool terminal) {
    return format_line(level, msg, terminal, std::time(nullptr), uptime_seconds());
}

// ---- lines built in place ------------------------------------------------------------------------

void append_byte_values(std::string& out, std::string_view bytes) {
    char digits[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(' ');
        const auto v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i]));
        out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
    }
}

std::size_t LineText::held() const noexcept {
    std::size_t n = text_.size();
    for (const Piece& p : pieces_) n += p.raw.size();
    return n;
}

void LineText::expand(const Piece& piece, std::size_t from, std::size_t to, std::string& out) {
    const std::string_view bytes = std::string_view(piece.raw).substr(from, to - from);
    switch (piece.form) {
        case Form::escaped:
            append_escaped(out, bytes);
            return;
        case Form::verbatim:
            out.append(bytes);
            return;
        case Form::byte_values:
            // A slice after the first continues the list.
            if (from > 0) out.push_back(' ');
            append_byte_values(out, bytes);
            return;
    }
}

std::size_t LineText::slice_end(const Piece& piece, std::size_t from, std::size_t want) {
    const std::string_view raw = piece.raw;
    std::size_t end = std::min(raw.size(), from + want);
    if (piece.form != Form::escaped || end == raw.size()) return end;
    // A well-formed sequence that starts in the last three bytes and runs past the cut is escaped
    // (or kept) whole: the slice ends before it. Any other byte is escaped on its own.
    for (std::size_t back = 1; back <= 3 && end - back > from; ++back) {
        const std::size_t at = end - back;
        if ((static_cast<unsigned char>(raw[at]) & 0xC0) == 0x80) continue;
        char32_t cp = 0;
        const std::size_t len =
            static_cast<unsigned char>(raw[at]) >= 0x80 ? utf8_sequence(raw.substr(at), cp) : 1;
        if (at + len > end) end = at;
        break;
    }
    return end;
}

LogLine::LogLine(Level level, bool terminal, bool enabled) : terminal_(terminal), enabled_(enabled) {
    if (!enabled_) return;
    line_.text_ = line_head(level, terminal, std::time(nullptr), uptime_seconds());
    msg_start_ = line_.text_.size();
}

void LogLine::reserve(std::size_t n) {
    if (enabled_) line_.text_.reserve(line_.text_.size() + n + 2);
}

std::size_t LogLine::size() const noexcept { return line_.held(); }

void LogLine::defer(std::string_view piece, LineText::Form form) {
    line_.pieces_.push_back(LineText::Piece{line_.text_.size(), std::string(piece), form});
}

LogLine& LogLine::operator+=(std::string_view piece) {
    if (!enabled_) return *this;
    if (!terminal_) bare_ = bare_ && std::all_of(piece.begin(), piece.end(), bare_char);
    if (piece.size() >= kDeferredLogPiece) {
        defer(piece, terminal_ ? LineText::Form::verbatim : LineText::Form::escaped);
    } else if (terminal_) {
        line_.text_.append(piece);
    } else {
        append_escaped(line_.text_, piece);
    }
    return *this;
}

void LogLine::append_byte_values(std::string_view bytes) {
    if (!enabled_ || bytes.empty()) return;
    // Digits and the blanks between them: nothing to escape, but quoted once there are two.
    bare_ = bare_ && bytes.size() == 1;
    if (bytes.size() >= kDeferredLogPiece / 4)
        defer(bytes, LineText::Form::byte_values);
    else
        util::append_byte_values(line_.text_, bytes);
}

LineText LogLine::finish() && {
    // A kept piece makes the message longer than the terminal form pads to.
    const bool padded = line_.pieces_.empty();
    const bool empty = line_.text_.size() == msg_start_ && line_.pieces_.empty();
    if (!terminal_ && !empty && bare_) {
        // finish_line drops the opening quote before the message: what follows moves up.
        for (auto& p : line_.pieces_) --p.at;
    }
    line_.text_ = finish_line(std::move(line_.text_), msg_start_, terminal_, bare_, padded, empty);
    return std::move(line_);
}

// ---- loggers ---------------------------------------------------------------------------------

Logger::Logger(Sink& sink, Level min_level) : sink_(sink), min_(min_level) {}

void Logger::log(Level level, std::string_view msg) {
    if (!enabled(level)) return;
    sink_.write(format_line(level, msg, sink_.is_terminal()));
}

LogLine Logger::line(Level level) const { return LogLine(level, sink_.is_terminal(), enabled(level)); }

void Logger::write(LogLine&& line, std::function<void()> written) {
    if (!line.enabled_) {
        if (written) written();
        return;
    }
    sink_.write(std::move(line).finish(), std::move(written));
}

void Logger::fatal(std::string_view msg) {
    log(Level::fatal, msg);
    sink_.flush();
    Sink::out().flush();
    Sink::err().flush();
    std::fflush(nullptr);
    // No static destructors: other threads may still be running and using them.
    std::_Exit(1);
}

Logger NewLogger() { return Logger(Sink::err(), Level::info); }

Logger& default_logger() {
    static Logger logger(Sink::out(), Level::info);
    return logger;
}

}  // namespace brimvale::util
