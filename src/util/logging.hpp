#pragma once
// logfmt loggers. Each line is formatted whole and handed to an asynchronous writer per stream, so
// request threads never block on a terminal or a pipe and lines never interleave.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace brimvale::util {

enum class Level { panic, fatal, error, warning, info, debug, trace };

// A line sink for one file descriptor (1 or 2). Lines are written in the order they are queued,
// by a background thread; flush() waits until everything queued so far is written.
class Sink {
public:
    static Sink& out();  // standard output
    static Sink& err();  // standard error
    void write(std::string line);  // `line` includes its newline
    void flush();
    bool is_terminal() const noexcept;

private:
    explicit Sink(int fd);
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
// coloured form. `now` is the local time; `uptime_sec` is for the terminal form.
std::string format_line(Level level, std::string_view msg, bool terminal);
// logfmt value quoting: bare when every character is a letter, digit or one of - . / @ ^ _ +.
std::string quote_value(std::string_view value);

}  // namespace brimvale::util
