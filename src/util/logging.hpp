#pragma once
// logfmt loggers. Each line is formatted whole and handed to an asynchronous writer per stream, so
// request threads never block on a terminal or a pipe and lines never interleave; what the writer
// has not written yet is bounded (kLogQueue), and requests wait for room rather than grow it.

#include <fmt/format.h>

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "util/fair_share.hpp"

namespace brimvale::util {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// A log line this long is written without waiting for others to gather (see Sink), and is lasting
// work for the queue's bound: it never takes the room kept for ordinary lines.
inline constexpr std::size_t kLargeLogLine = 64 * 1024;

// What the lines queued and being written may hold together, and its shares (README "Logs"): the
// last MiB is kept for lines shorter than kLargeLogLine, and the stranger (requests of callers not
// known, such as refused logins) holds at most one MiB of lines at a time, or one longer line.
inline constexpr FairShare::Limits kLogQueue{
    .capacity = 8u << 20, .reserve = 1u << 20, .stranger_cap = 1u << 20};

// A piece of a log message at least this long is kept as it came and escaped only as the line is
// written (see LineText).
inline constexpr std::size_t kDeferredLogPiece = 4 * 1024;

// The values of `bytes` in decimal separated by blanks ("97 98 99"), as log renderings show byte
// strings.
void append_byte_values(std::string& out, std::string_view bytes);

// A finished log line as a sink queues it: its text, and the long pieces of its message kept as
// they came, each to be escaped (or shown as byte values) only when the line is written, a slice
// at a time. A message of megabytes thus waits in its own size rather than in the four times its
// escapes can take, and no copy of it is made beside the line. A line from a std::string is that
// text alone.
class LineText {
public:
    LineText() = default;
    LineText(std::string text) : text_(std::move(text)) {}  // NOLINT: a plain line is its text
    // The bytes the line holds while it waits.
    std::size_t held() const noexcept;
    // Calls emit(bytes, transient) with the line's bytes in order. Long pieces are expanded a slice
    // at a time into `scratch`: those calls are `transient`, their bytes gone with the next call.
    template <class Emit>
    void write(std::string& scratch, Emit&& emit) const;

private:
    friend class LogLine;
    enum class Form : std::uint8_t { escaped, verbatim, byte_values };
    struct Piece {
        std::size_t at;   // where in text_ it goes
        std::string raw;  // as it came
        Form form;
    };
    // Appends to `out` the expansion of piece.raw[from, to).
    static void expand(const Piece& piece, std::size_t from, std::size_t to, std::string& out);
    // Where a slice of the piece that starts at `from` ends, near `from + want`: never inside a
    // sequence its escaping reads whole.
    static std::size_t slice_end(const Piece& piece, std::size_t from, std::size_t want);

    std::string text_;
    std::vector<Piece> pieces_;
};

// A line sink for one file descriptor. Lines are written in the order they are queued,
// by a background thread; flush() waits until everything queued so far is written.
// Pending lines are also written when the process ends through std::exit or a return from main.
class Sink {
public:
    static Sink& out();  // standard output
    static Sink& err();  // standard error

    // A sink on any descriptor the caller keeps open for the sink's lifetime (tests, files).
    // The destructor writes what is still queued; the descriptor is not closed.
    explicit Sink(int fd, FairShare::Limits queue = kLogQueue);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // `line` includes its newline. `written`, when given, is called on the writer's thread once
    // the line has been written (or dropped, when the stream fails). It is queued at once, counted
    // against the queue's bound but never held back by it: lines of the service's own (start,
    // stop, faults) and of handlers that cannot wait.
    void write(std::string line, std::function<void()> written = {});
    void write(LineText line, std::function<void()> written = {});
    // The same for a request's line, which waits for room in the queue under the fair-share rule
    // when the stream does not keep up: a stalled reader of standard output makes requests wait to
    // log instead of the queue growing. No line is dropped; it waits as long as it takes.
    boost::asio::awaitable<void> put(std::string line, std::string tenant);
    void flush();
    bool is_terminal() const noexcept;
    // Bytes of lines queued or being written, and lines waiting for room.
    std::uint64_t queued_bytes() const;
    std::size_t waiting() const;

private:
    struct Impl;
    Impl* impl_;
};

// One log line built in place: its message is appended piece by piece and quoted as it goes, so
// that a long message (a record holding megabytes of text) is never held as a message and again
// as the line made of it; a piece of kDeferredLogPiece bytes or more is kept as it came and
// escaped only as the line is written (see LineText). The line is the one log() writes for the
// whole message, provided no piece ends inside a UTF-8 sequence that the next piece finishes.
// Appending to the line of a level the logger leaves out does nothing.
class LogLine {
public:
    LogLine& operator+=(std::string_view piece);
    LogLine& operator+=(char c) { return *this += std::string_view(&c, 1); }
    // The values of `bytes` in decimal separated by blanks, as append_byte_values writes them.
    void append_byte_values(std::string_view bytes);
    // Room for this many more message bytes (before quoting).
    void reserve(std::size_t n);
    // The bytes the line holds so far.
    std::size_t size() const noexcept;

private:
    friend class Logger;
    LogLine(Level level, bool terminal, bool enabled);
    // The finished line, newline included.
    LineText finish() &&;
    void defer(std::string_view piece, LineText::Form form);

    LineText line_;
    std::size_t msg_start_ = 0;  // where the message begins (after the opening quote in logfmt)
    bool terminal_;
    bool enabled_;
    bool bare_ = true;  // so far the message needs no quotes
};

class Logger {
public:
    Logger(Sink& sink, Level min_level);

    // A line of `level` to fill and hand to write(); `written` as for Sink::write (at once for a
    // line of a level left out).
    LogLine line(Level level) const;
    void write(LogLine&& line, std::function<void()> written = {});

    void log(Level level, std::string_view msg);
    void info(std::string_view msg) { log(Level::info, msg); }
    void error(std::string_view msg) { log(Level::error, msg); }
    [[noreturn]] void fatal(std::string_view msg);  // logs, flushes both sinks, exits with status 1

    template <class... Args>
    void infof(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::info)) info(fmt::format(f, std::forward<Args>(args)...));
    }
    template <class... Args>
    void errorf(fmt::format_string<Args...> f, Args&&... args) {
        if (enabled(Level::error)) error(fmt::format(f, std::forward<Args>(args)...));
    }
    bool enabled(Level level) const noexcept { return level <= min_; }

private:
    Sink& sink_;
    Level min_;
};

// The service logger: standard error, level info.
Logger NewLogger();
// The default logger: standard output (switched at start), level info. Only the process entry uses it.
Logger& default_logger();

// Formats one line: "time=... level=... msg=...\n" (logfmt) or, when `terminal`, the compact
// coloured form, at the current time.
std::string format_line(Level level, std::string_view msg, bool terminal);
// The same at a given instant: `now` is printed as local time (the TZ rules in effect), and
// `uptime_sec`, the whole seconds since the process started, is what the terminal form shows.
std::string format_line(Level level, std::string_view msg, bool terminal, std::time_t now,
                        std::int64_t uptime_sec);
// The lower-case level name: panic fatal error warning info debug trace.
std::string_view level_name(Level level) noexcept;
// logfmt value quoting: bare when every character is a letter, digit or one of - . / @ ^ _ +.
std::string quote_value(std::string_view value);

template <class Emit>
void LineText::write(std::string& scratch, Emit&& emit) const {
    // A slice's escapes take at most four bytes for one (\x7f), its byte values four: the scratch
    // text stays within 64 KiB.
    constexpr std::size_t kSlice = 16 * 1024;
    std::size_t from = 0;
    for (const Piece& p : pieces_) {
        if (p.at > from) emit(std::string_view(text_).substr(from, p.at - from), false);
        from = p.at;
        if (p.form == Form::verbatim) {
            emit(std::string_view(p.raw), false);
            continue;
        }
        for (std::size_t at = 0; at < p.raw.size();) {
            const std::size_t end = slice_end(p, at, kSlice);
            scratch.clear();
            expand(p, at, end, scratch);
            emit(std::string_view(scratch), true);
            at = end;
        }
    }
    if (text_.size() > from) emit(std::string_view(text_).substr(from), false);
}

}  // namespace brimvale::util
