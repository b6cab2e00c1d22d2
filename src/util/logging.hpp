#pragma once
// logfmt loggers. Each line is formatted whole and handed to an asynchronous writer per stream, so
// request threads never block on a terminal or a pipe and lines never interleave.

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace brimvale::util {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// A line sink for one file descriptor. Lines are written in the order they are queued,
// by a background thread; flush() waits until everything queued so far is written.
// Pending lines are also written when the process ends through std::exit or a return from main.
class Sink {
public:
    static Sink& out();  // standard output
    static Sink& err();  // standard error

    // A sink on any descriptor the caller keeps open for the sink's lifetime (tests, files).
    // The destructor writes what is still queued; the descriptor is not closed.
    explicit Sink(int fd);
    ~Sink();
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    void write(std::string line);  // `line` includes its newline
    void flush();
    bool is_terminal() const noexcept;

private:
    struct Impl;
    Impl* impl_;
};

class Logger {
public:
    Logger(Sink& sink, Level min_level);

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

}  // namespace brimvale::util
