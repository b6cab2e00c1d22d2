#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scoped_tz.hpp"
#include "util/logging.hpp"

namespace brimvale::util {
namespace {

using test::ScopedTz;

// A temporary file the test reads back; removed at the end.
class TempFile {
public:
    TempFile() {
        path_ = ::testing::TempDir() + "brimvale_log_XXXXXX";
        fd_ = ::mkstemp(path_.data());
        EXPECT_GE(fd_, 0);
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::string contents() const {
        std::ifstream in(path_, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    std::string path_;
    int fd_ = -1;
};

std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start));  // an unterminated tail shows up as a bad line
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// 2024-05-01T08:00:00Z
constexpr std::time_t kFixed = 1714550400;

TEST(QuoteValue, BareOnlyForTheSafeCharacterSet) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"started", "started"},
        {"a-b.c/d@e^f_g+h", "a-b.c/d@e^f_g+h"},
        {"ABCxyz0189", "ABCxyz0189"},
        {"service started", R"("service started")"},
        {"k=v", R"("k=v")"},
        {"a:b", R"("a:b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"line1\nline2", R"("line1\nline2")"},
        {"tab\there\rcr", R"("tab\there\rcr")"},
        {std::string("nul\0x", 5), R"("nul\x00x")"},
        {"esc\x1b[31m", R"("esc\x1b[31m")"},
        {"del\x7f", R"("del\x7f")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},     // valid UTF-8 stays as it is
        {"bad\xff", R"("bad\xff")"},            // a stray byte is shown, not passed on
        {"ls\xe2\x80\xa8x", R"("ls\u2028x")"},  // U+2028 would end the line for some readers
        {"c1\xc2\x85", R"("c1\u0085")"},        // NEL
        {"trunc\xc3", R"("trunc\xc3")"},        // cut-off sequence
        {"over\xc0\xaf", R"("over\xc0\xaf")"},  // overlong encoding
    };
    for (const auto& c : cases) EXPECT_EQ(quote_value(c.in), c.out) << "input: " << c.in;
}

TEST(FormatLine, LogfmtAtAFixedTimeInSeveralZones) {
    {
        ScopedTz tz("UTC0");
        EXPECT_EQ(format_line(Level::info, "service started", false, kFixed, 0),
                  "time=\"2024-05-01T08:00:00Z\" level=info msg=\"service started\"\n");
    }
    {
        ScopedTz tz("ABC-2");
        EXPECT_EQ(format_line(Level::error, "boom", false, kFixed, 0),
                  "time=\"2024-05-01T10:00:00+02:00\" level=error msg=boom\n");
    }
    {
        ScopedTz tz("XYZ+3:30");
        EXPECT_EQ(format_line(Level::warning, "a\nb", false, kFixed, 0),
                  "time=\"2024-05-01T04:30:00-03:30\" level=warning msg=\"a\\nb\"\n");
    }
}

TEST(FormatLine, EmptyMessageLeavesOutTheMsgPair) {
    ScopedTz tz("UTC0");
    EXPECT_EQ(format_line(Level::info, "", false, kFixed, 0), "time=\"2024-05-01T08:00:00Z\" level=info\n");
}

TEST(FormatLine, LevelNames) {
    ScopedTz tz("UTC0");
    const std::pair<Level, const char*> levels[] = {
        {Level::panic, "panic"},     {Level::fatal, "fatal"}, {Level::error, "error"},
        {Level::warning, "warning"}, {Level::info, "info"},   {Level::debug, "debug"},
        {Level::trace, "trace"},
    };
    for (const auto& [level, name] : levels) {
        EXPECT_EQ(format_line(level, "m", false, kFixed, 0),
                  std::string("time=\"2024-05-01T08:00:00Z\" level=") + name + " msg=m\n");
    }
}

TEST(FormatLine, CurrentTimeIsLocalRfc3339WithWholeSeconds) {
    const std::string line = format_line(Level::info, "x y", false);
    const std::regex re(
        R"re(time="\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(Z|[+-]\d{2}:\d{2})" level=info msg="x y"\n)re");
    EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(FormatLine, TerminalFormIsCompactAndColoured) {
    EXPECT_EQ(format_line(Level::info, "service started", true, kFixed, 0),
              "\x1b[36mINFO\x1b[0m[0000] service started                             \n");
    EXPECT_EQ(format_line(Level::error, "x", true, kFixed, 7),
              "\x1b[31mERRO\x1b[0m[0007] x" + std::string(43, ' ') + "\n");
    EXPECT_EQ(format_line(Level::warning, "w", true, kFixed, 12345),
              "\x1b[33mWARN\x1b[0m[12345] w" + std::string(43, ' ') + "\n");
    // Padding counts characters, not bytes; a long message is not cut.
    EXPECT_EQ(format_line(Level::info, "caf\xc3\xa9", true, kFixed, 1),
              "\x1b[36mINFO\x1b[0m[0001] caf\xc3\xa9" + std::string(40, ' ') + "\n");
    const std::string long_msg(60, 'm');
    EXPECT_EQ(format_line(Level::fatal, long_msg, true, kFixed, 0),
              "\x1b[31mFATA\x1b[0m[0000] " + long_msg + "\n");
}

TEST(Logger, DropsLinesBelowItsLevelAndFormatsArguments) {
    TempFile file;
    {
        Sink sink(file.fd());
        EXPECT_FALSE(sink.is_terminal());
        Logger logger(sink, Level::info);
        logger.log(Level::debug, "hidden debug");
        logger.log(Level::trace, "hidden trace");
        logger.info("shown info");
        logger.errorf("failed {} of {}", 2, "three");
        logger.log(Level::warning, "shown warning");
        sink.flush();
        const auto lines = split_lines(file.contents());
        ASSERT_EQ(lines.size(), 3u) << file.contents();
        EXPECT_NE(lines[0].find(" level=info msg=\"shown info\""), std::string::npos) << lines[0];
        EXPECT_NE(lines[1].find(" level=error msg=\"failed 2 of three\""), std::string::npos) << lines[1];
        EXPECT_NE(lines[2].find(" level=warning msg=\"shown warning\""), std::string::npos) << lines[2];
    }
}

// A line built in place, piece by piece, is the line of the whole message: quoted or bare, escaped
// the same, without the msg pair when empty.
TEST(LogLine, PiecesMakeTheLineOfTheWholeMessage) {
    const std::vector<std::vector<std::string>> messages = {
        {},
        {"bare", "-._/@^+", "09"},
        {"Got request: ", "{Id:w1 Description:", std::string(100000, 'd'), "}"},
        {"quote \"", "back\\slash", "\n\t\x01", "caf\xc3\xa9", "\xff", "\xc2\x85"},
        {"", "x", ""},
        // Pieces long enough to be kept as they came and escaped as the line is written, a slice
        // at a time: what needs escapes, what needs none, and sequences that straddle a slice's end.
        {"Got request: {Description:", std::string(5000, '\x7f'), "}"},
        {std::string(kDeferredLogPiece, 'a'), "bare", std::string(kDeferredLogPiece + 1, 'b')},
        {"{Id:", std::string(70000, '\xff') + "\"\\\n\xc3", "}"},
        {std::string(16383, 'a') + "\xe2\x82\xac" + std::string(16381, 'b') + "\xf0\x9f\x98\x80" +
         std::string(16382, 'c') + "\xc2\x85" + std::string(16381, 'd') + "\xe2\x80\xa8\xe2\x80\xa9"},
        {std::string(16383, 'a') + "\xe2\x82" + std::string(16384, 'b') + "\xf0\x9f\x98"},
    };
    TempFile file;
    Sink sink(file.fd());
    Logger logger(sink, Level::info);
    for (const auto& pieces : messages) {
        std::string whole;
        for (const auto& p : pieces) whole += p;
        LogLine line = logger.line(Level::info);
        for (const auto& p : pieces) line += p;
        logger.write(std::move(line));
        logger.info(whole);
    }
    // Below the logger's level nothing is written.
    LogLine hidden = logger.line(Level::debug);
    hidden += "hidden";
    logger.write(std::move(hidden));
    sink.flush();
    const auto lines = split_lines(file.contents());
    ASSERT_EQ(lines.size(), 2 * messages.size());
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        // The time may have moved on between the two: what follows it must be the same.
        const auto built = lines[i].substr(lines[i].find(" level="));
        const auto whole = lines[i + 1].substr(lines[i + 1].find(" level="));
        EXPECT_EQ(built, whole) << i / 2;
    }
}

// Byte strings shown by their values, "97 98", in a line built in place: spelt out as the line is
// written once they are long, and the same line either way.
TEST(LogLine, ByteValuesMakeTheLineOfTheirRendering) {
    std::string all_bytes;
    for (int i = 0; i < 256; ++i) all_bytes.push_back(static_cast<char>(i));
    const std::vector<std::string> byte_strings = {
        "",
        "a",
        "ab",
        std::string(kDeferredLogPiece / 4 - 1, '\xff'),
        std::string(kDeferredLogPiece / 4, 'x'),
        [&] {
            std::string s;
            for (int i = 0; i < 100; ++i) s += all_bytes;
            return s;
        }(),
    };
    TempFile file;
    Sink sink(file.fd());
    Logger logger(sink, Level::info);
    for (const auto& bytes : byte_strings) {
        LogLine line = logger.line(Level::info);
        line += "Entry:[";
        line.append_byte_values(bytes);
        line += "]";
        logger.write(std::move(line));
        std::string shown;
        append_byte_values(shown, bytes);
        logger.info("Entry:[" + shown + "]");
    }
    sink.flush();
    const auto lines = split_lines(file.contents());
    ASSERT_EQ(lines.size(), 2 * byte_strings.size());
    for (std::size_t i = 0; i < lines.size(); i += 2) {
        const auto built = lines[i].substr(lines[i].find(" level="));
        const auto whole = lines[i + 1].substr(lines[i + 1].find(" level="));
        EXPECT_EQ(built, whole) << i / 2;
    }
    std::string shown;
    append_byte_values(shown, std::string("\x00\x7f\x80\xff a", 6));
    EXPECT_EQ(shown, "0 127 128 255 32 97");
}

// Whoever waits for a line hears of it once it is written; a line of a level left out is never
// written, and its writer hears of that at once.
TEST(Sink, TellsTheWriterOfALineOnceItIsWritten) {
    TempFile file;
    Sink sink(file.fd());
    Logger logger(sink, Level::info);
    std::promise<std::string> seen;
    LogLine line = logger.line(Level::info);
    line += std::string(kLargeLogLine, 'x');
    logger.write(std::move(line), [&] { seen.set_value(file.contents()); });
    auto fut = seen.get_future();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_NE(fut.get().find(std::string(kLargeLogLine, 'x') + "\n"), std::string::npos);

    bool told = false;
    LogLine hidden = logger.line(Level::debug);
    hidden += "hidden";
    logger.write(std::move(hidden), [&] { told = true; });
    EXPECT_TRUE(told);
}

TEST(Sink, ConcurrentWritersNeverInterleaveOrLoseLines) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);

    std::string received;
    std::thread reader([&] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    {
        Sink sink(fds[1]);
        Logger logger(sink, Level::info);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&logger, t] {
                // Long enough that a line spans many pipe-buffer fractions when batched.
                const std::string pad(100, 'p');
                for (int i = 0; i < kLines; ++i) logger.info(fmt::format("thread {} line {} {}", t, i, pad));
            });
        }
        for (auto& w : writers) w.join();
        sink.flush();
    }
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);

    const std::regex re(R"re(time="[0-9T:+Z-]+" level=info msg="thread (\d) line (\d+) p{100}")re");
    std::vector<int> next(kThreads, 0);
    std::set<std::pair<int, int>> seen;
    const auto lines = split_lines(received);
    EXPECT_EQ(received.back(), '\n');
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, re)) << "broken line: " << line;
        const int t = std::stoi(m[1]);
        const int i = std::stoi(m[2]);
        EXPECT_EQ(i, next[t]) << "thread " << t << " lines out of order";
        next[t] = i + 1;
        seen.emplace(t, i);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

// Collects everything written to a pipe in a separate reader process, so that a child that exits
// before writing all its lines shows up as missing lines. The volume is far beyond the pipe's
// buffer, so the child's writer thread is still blocked when the child starts to exit. The reader is
// a process, not a thread: the death test forks, and a fork taken while another thread of the parent
// holds a lock (the allocator's, the sanitizer's thread registry) can leave the child hanging.
class PipeCollector {
public:
    PipeCollector() {
        EXPECT_EQ(::pipe(fds_), 0);
        out_ = std::tmpfile();
        EXPECT_NE(out_, nullptr);
        reader_ = ::fork();
        EXPECT_GE(reader_, 0);
        if (reader_ == 0) {
            ::close(fds_[1]);
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(fds_[0], buf, sizeof buf);
                if (n <= 0) break;
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::write(::fileno(out_), buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) ::_exit(2);
                    off += w;
                }
            }
            ::_exit(0);
        }
        ::close(fds_[0]);
    }
    ~PipeCollector() {
        if (out_) std::fclose(out_);
    }
    int write_fd() const { return fds_[1]; }
    // Closes the parent's write end, waits for the reader to see the end of the data and returns it.
    std::string finish() {
        ::close(fds_[1]);
        int status = 0;
        EXPECT_EQ(::waitpid(reader_, &status, 0), reader_);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;
        std::string text;
        char buf[65536];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(out_), buf, sizeof buf, at);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            at += n;
        }
        return text;
    }

private:
    int fds_[2] = {-1, -1};
    pid_t reader_ = -1;
    std::FILE* out_ = nullptr;
};

constexpr int kExitLines = 20000;
const std::string kPad(100, 'x');

// A pipe whose reader has stopped: its buffer is full before the sink writes anything, so the
// sink's writer blocks at once and gives no room back until read() drains it.
class StalledPipe {
public:
    StalledPipe() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
        ::fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        const std::string fill(4096, '#');
        while (::write(fds_[1], fill.data(), fill.size()) > 0) filled_ += fill.size();
        while (::write(fds_[1], "#", 1) == 1) ++filled_;
        ::fcntl(fds_[1], F_SETFL, 0);
    }
    ~StalledPipe() {
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    int write_end() const { return fds_[1]; }
    // The reader resumes: everything after the filling, up to `bytes` of it.
    std::string read(std::size_t bytes) {
        std::string out;
        std::size_t skip = filled_;
        char buf[65536];
        while (out.size() < bytes) {
            const auto n = ::read(fds_[0], buf, sizeof buf);
            if (n <= 0) break;
            std::string_view got(buf, static_cast<std::size_t>(n));
            const std::size_t dropped = std::min(skip, got.size());
            skip -= dropped;
            out.append(got.substr(dropped));
        }
        return out;
    }

private:
    int fds_[2] = {-1, -1};
    std::size_t filled_ = 0;
};

// While the stream is not read, requests' lines wait for room instead of growing the queue past
// its bound, under the fair-share rule (the stranger within its cap, realms beside it); the
// service's own lines never wait. Once the reader resumes, every line arrives, once, and the lines
// of each tenant in the order they were written.
TEST(Sink, RequestsWaitForRoomWhileTheStreamStallsAndNoLineIsLost) {
    struct Put {
        std::string tenant;  // "" the stranger; "own" a line written without waiting
        std::size_t bytes;
        bool at_once;  // taken without waiting
    };
    struct Case {
        std::string name;
        FairShare::Limits queue;
        std::vector<Put> puts;
    };
    const std::vector<Case> cases = {
        {"a realm's lines up to the bound, then they wait",
         {.capacity = 4000, .reserve = 0, .stranger_cap = 4000},
         {{"A", 1000, true},
          {"A", 1000, true},
          {"A", 2000, true},
          {"A", 10, false},
          {"own", 500, true},
          {"A", 1000, false},
          {"B", 100, false}}},
        {"the stranger within its cap, realms beside it",
         {.capacity = 4000, .reserve = 0, .stranger_cap = 1500},
         {{"", 1000, true}, {"", 1000, false}, {"A", 1000, true}, {"B", 2000, true}, {"", 10, false}}},
        {"long lines leave the reserve to short ones",
         {.capacity = 200000, .reserve = 80000, .stranger_cap = 200000},
         {{"A", 70000, true}, {"B", 70000, false}, {"C", 1000, true}, {"A", 100, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StalledPipe pipe;
        Sink sink(pipe.write_end(), c.queue);
        boost::asio::io_context io;
        std::vector<std::string> sent;
        std::size_t total = 0, done = 0;
        for (std::size_t i = 0; i < c.puts.size(); ++i) {
            const Put& p = c.puts[i];
            std::string line = p.tenant + ":" + std::to_string(i) + ":";
            line.resize(p.bytes - 1, 'x');
            line += '\n';
            sent.push_back(line.substr(0, line.find('x')));
            total += line.size();
            if (p.tenant == "own") {
                sink.write(std::move(line));
                ++done;
                continue;
            }
            auto put = [&sink, &done, line = std::move(line),
                        tenant = p.tenant]() -> boost::asio::awaitable<void> {
                co_await sink.put(line, tenant);
                ++done;
            };
            const std::size_t before = done;
            boost::asio::co_spawn(io, put, boost::asio::detached);
            io.restart();
            io.poll();
            EXPECT_EQ(done > before, p.at_once) << "put " << i;
        }
        EXPECT_EQ(sink.waiting(),
                  static_cast<std::size_t>(
                      std::count_if(c.puts.begin(), c.puts.end(), [](const Put& p) { return !p.at_once; })));
        std::string arrived;
        std::thread reader([&] { arrived = pipe.read(total); });
        io.restart();
        while (done < c.puts.size() && io.run_one_for(std::chrono::seconds(10)) > 0) {
        }
        reader.join();
        EXPECT_EQ(done, c.puts.size());
        EXPECT_EQ(arrived.size(), total);
        // Each line once; each tenant's in order.
        std::map<std::string, std::vector<std::string>> by_tenant, expected;
        for (const auto& line : split_lines(arrived)) {
            const std::string head = line.substr(0, line.find('x'));
            by_tenant[head.substr(0, head.find(':'))].push_back(head);
        }
        for (const auto& head : sent) expected[head.substr(0, head.find(':'))].push_back(head);
        EXPECT_EQ(by_tenant, expected);
        sink.flush();
        EXPECT_EQ(sink.queued_bytes(), 0u);
    }
}

TEST(SinkDeathTest, QueuedLinesAreWrittenWhenTheProcessExits) {
    PipeCollector pipe;
    const int fd = pipe.write_fd();
    EXPECT_EXIT(
        {
            auto* sink = new Sink(fd);  // left alive on purpose, like the standard streams
            for (int i = 0; i < kExitLines; ++i) sink->write(fmt::format("line {} {}\n", i, kPad));
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = split_lines(pipe.finish());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kExitLines));
    EXPECT_EQ(lines.front(), "line 0 " + kPad);
    EXPECT_EQ(lines.back(), fmt::format("line {} {}", kExitLines - 1, kPad));
}

TEST(LoggerDeathTest, FatalWritesEverythingAndExitsWithStatusOne) {
    PipeCollector pipe;
    const int fd = pipe.write_fd();
    EXPECT_EXIT(
        {
            auto* sink = new Sink(fd);
            Logger logger(*sink, Level::info);
            for (int i = 0; i < kExitLines; ++i) logger.info(fmt::format("before {} {}", i, kPad));
            logger.fatal("Error reading config: bad value");
        },
        ::testing::ExitedWithCode(1), "");
    const auto lines = split_lines(pipe.finish());
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kExitLines + 1));
    EXPECT_NE(lines.back().find("level=fatal msg=\"Error reading config: bad value\""), std::string::npos)
        << lines.back();
}

}  // namespace
}  // namespace brimvale::util
