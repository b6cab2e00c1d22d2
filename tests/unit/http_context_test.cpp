// Context on its own, with the body served from memory in given pieces.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/body_reader.hpp"
#include "http/body_writer.hpp"
#include "http/context.hpp"

namespace brimvale::http {
namespace {

// Hands out its pieces one per call, then ends the body with an empty view or, when an error text
// was given, with that error instead of an end.
class PiecesReader final : public BodyReader {
public:
    // The announced length is the sum of the pieces, so it agrees with what is served. Without it
    // the reader gives nullopt, and Context has to count bytes as they arrive.
    PiecesReader(std::vector<std::string> pieces, bool announce_length,
                 std::optional<std::string> fail_at_end = {})
        : pieces_(std::move(pieces)), announce_(announce_length), fail_(std::move(fail_at_end)) {}

    // The returned view points into pieces_, so it lives as long as the reader. The end takes a
    // read of its own: two pieces need three calls before done() is true. In the failing mode
    // finished_ stays false and each further call fails again.
    asio::awaitable<util::Result<std::string_view>> read_some() override {
        ++calls;
        if (next_ < pieces_.size()) co_return std::string_view(pieces_[next_++]);
        if (fail_) co_return util::fail(*fail_);
        finished_ = true;
        co_return std::string_view();
    }
    bool done() const noexcept override { return finished_; }
    // Adds up the full body rather than what is left, so the answer does not change as pieces are
    // read.
    std::optional<std::uint64_t> content_length() const noexcept override {
        if (!announce_) return std::nullopt;
        std::uint64_t n = 0;
        for (const auto& p : pieces_) n += p.size();
        return n;
    }

    int calls = 0;

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    bool announce_;
    std::optional<std::string> fail_;
    bool finished_ = false;
};

// Records what a streamed answer hands over; fails every write from the `fail_on`-th on.
class RecordingWriter final : public BodyWriter {
public:
    asio::awaitable<util::Status> start(Context&, std::string_view first) override {
        started_ = true;
        pieces.emplace_back(first);
        co_return util::Status{};
    }
    asio::awaitable<util::Status> write(std::string_view piece) override {
        if (++writes >= fail_on) co_return util::fail("write answer: broken pipe");
        pieces.emplace_back(piece);
        co_return util::Status{};
    }
    asio::awaitable<util::Status> finish() override {
        finished = true;
        co_return util::Status{};
    }
    void cut() noexcept override { cut_ = true; }
    bool started() const noexcept override { return started_; }

    std::vector<std::string> pieces;
    int writes = 0, fail_on = 1 << 30;
    bool finished = false, cut_ = false, started_ = false;
};

// Runs one coroutine to its end on a private io_context. io.run() has to come before fut.get(): no
// other thread drives the context, so waiting first would block forever. An exception from the
// coroutine is rethrown by get().
template <class T>
T run(asio::awaitable<T> aw) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.run();
    return fut.get();
}

TEST(Context, ReadBodyEnforcesTheLimitWithAndWithoutAnAnnouncedLength) {
    struct Case {
        std::vector<std::string> pieces;
        bool announce;
        std::size_t limit;
        std::optional<std::string> body;  // nullopt: an error
        int max_calls;                    // an announced length over the limit reads nothing
    };
    // "hel" and "lo" make 5 bytes. Limit 5 takes both pieces and the end, three reads. Limit 4
    // fails on the second read, when the count goes from 3 to 5, or before any read if the length
    // was announced. Limit 0 still accepts an empty body.
    const std::vector<Case> cases = {
        {{"hel", "lo"}, true, 5, "hello", 3},
        {{"hel", "lo"}, false, 5, "hello", 3},
        {{"hel", "lo"}, true, 4, std::nullopt, 0},
        {{"hel", "lo"}, false, 4, std::nullopt, 2},
        {{}, false, 0, "", 1},
        {{"x"}, false, 0, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        // Both are new for each case, because the reader's position and the context's consumed
        // state would carry over.
        PiecesReader reader(c.pieces, c.announce);
        Context ctx;
        ctx.body_reader = &reader;
        auto body = run(ctx.read_body(c.limit));
        if (c.body) {
            ASSERT_TRUE(body) << c.limit << " " << body.error().message();
            EXPECT_EQ(*body, *c.body);
            EXPECT_TRUE(ctx.body_consumed());
        } else {
            ASSERT_FALSE(body) << c.limit;
            EXPECT_EQ(body.error().message(), "request body too large");
            EXPECT_FALSE(ctx.body_consumed());
        }
        EXPECT_LE(reader.calls, c.max_calls);
    }
}

// The message must come through unchanged from the reader as well as from the sink. The same
// context is used for both halves, so a failed read must not block a later one with a new reader.
TEST(Context, ReadErrorsAndSinkErrorsStopTheStream) {
    PiecesReader failing({"ab"}, false, "read request body: unexpected EOF");
    Context ctx;
    ctx.body_reader = &failing;
    auto body = run(ctx.read_body(100));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message(), "read request body: unexpected EOF");

    PiecesReader reader({"one", "two", "three"}, false);
    ctx.body_reader = &reader;
    std::vector<std::string> seen;
    auto st = run(ctx.read_body_stream(
        [&](std::string_view piece) -> util::Status {
            // Recorded before the refusal, so "two" is in the list while "three" is missing: the
            // stream stops at the first failing sink call.
            seen.emplace_back(piece);
            if (piece == "two") return util::fail("sink refused");
            return {};
        },
        100));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "sink refused");
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(ctx.body_consumed());
}

// A null body_reader counts as an empty body that has been read, which passes even at limit 0.
TEST(Context, WithoutABodyReaderTheBodyIsEmpty) {
    Context ctx;
    auto body = run(ctx.read_body(0));
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "");
    EXPECT_TRUE(ctx.body_consumed());
}

TEST(Context, HeadersParamsQueryAndRespond) {
    Context ctx;
    ctx.request.insert("X-Realmid", "first");
    // insert() adds a second field where set() would replace the first. Names compare without
    // case, so the lookup below finds two and must give the first.
    ctx.request.insert("x-realmid", "second");
    ctx.params = {{"watchlistID", "7"}};
    // header() and param() give "" for a missing name, but query_value() keeps absent (nullopt)
    // apart from present and empty, as with "empty=" and the bare "flag".
    ctx.query = "checkid=a+b&empty=&flag&checkid=other";
    EXPECT_EQ(ctx.header("x-REALMID"), "first");
    EXPECT_EQ(ctx.header("X-Missing"), "");
    EXPECT_EQ(ctx.param("watchlistID"), "7");
    EXPECT_EQ(ctx.param("watchlistEntryID"), "");
    EXPECT_EQ(ctx.query_value("checkid"), "a b");
    EXPECT_EQ(ctx.query_value("empty"), "");
    EXPECT_EQ(ctx.query_value("flag"), "");
    EXPECT_EQ(ctx.query_value("absent"), std::nullopt);

    ctx.respond(bhttp::status::created, "application/json; charset=utf-8", "{}");
    EXPECT_TRUE(ctx.responded);
    EXPECT_FALSE(ctx.stopped);
    EXPECT_EQ(ctx.response.result(), bhttp::status::created);
    EXPECT_EQ(ctx.response[bhttp::field::content_type], "application/json; charset=utf-8");
    // An empty content type removes the header, so the JSON type of the previous answer does not
    // stick to the new body.
    ctx.respond(bhttp::status::ok, "", "raw");
    EXPECT_EQ(ctx.response.count(bhttp::field::content_type), 0u);
    EXPECT_EQ(ctx.response.body(), "raw");

    // A held body is what body() shows, and keeps its holder alive until replaced.
    auto held = std::make_shared<const std::string>("held bytes");
    std::weak_ptr<const std::string> watch = held;
    // The holder is passed as a copy, so the local pointer is reset before the checks to leave the
    // context as sole owner. The view covers part of the held string: from offset 5, "held bytes"
    // shows "bytes".
    ctx.respond(bhttp::status::ok, "image/png", held, std::string_view(*held).substr(5));
    held.reset();
    EXPECT_EQ(ctx.body(), "bytes");
    EXPECT_EQ(ctx.response.body(), "");
    EXPECT_FALSE(watch.expired());
    ctx.respond(bhttp::status::ok, "text/plain", "text");
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(ctx.body(), "text");
    // Without a holder there is nothing to show.
    static const char kept[] = "not owned";
    // The view is dropped although its static array would outlive the response: the holder
    // decides, not the real lifetime of the bytes.
    ctx.respond(bhttp::status::ok, "image/png", nullptr, kept);
    EXPECT_EQ(ctx.body(), "");
    // Clearing (answers that carry no body) lets the holder go too.
    held = std::make_shared<const std::string>("again");
    watch = held;
    // Moved in, so no local owner is left and the weak pointer expires as soon as the context lets
    // go.
    ctx.respond(bhttp::status::ok, "image/png", std::move(held), "again");
    ctx.clear_body();
    EXPECT_EQ(ctx.body(), "");
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace brimvale::http

namespace brimvale::http {
namespace {

// An answer written in pieces is kept whole up to the bound, and past it leaves as what was kept
// followed by each later piece; a failure before the first byte leaves the caller free to answer
// otherwise, one after it cuts the answer and is recorded.
TEST(Context, StreamedAnswersAreKeptUpToTheBoundThenHandedOverInPieces) {
    const std::string small(1000, 's');
    const std::string large(Context::kBufferedAnswer, 'L');
    struct Case {
        std::string name;
        std::vector<std::string> pieces;
        std::vector<std::string> handed_over;  // empty: nothing left, the body is kept whole
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"all within the bound", {small, small}, {}, small + small},
        {"the bound reached by the second piece", {small, large, small}, {small + large, small}, ""},
        {"one piece beyond the bound", {large}, {large}, ""},
        {"nothing", {}, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Context ctx;
        RecordingWriter writer;
        ctx.body_writer = &writer;
        ctx.begin_stream(bhttp::status::ok, "application/json");
        for (const auto& p : c.pieces) EXPECT_TRUE(run(ctx.write_body(p)));
        EXPECT_TRUE(run(ctx.end_stream()));
        EXPECT_EQ(writer.pieces, c.handed_over);
        EXPECT_EQ(writer.finished, !c.handed_over.empty());
        EXPECT_EQ(std::string(ctx.body()), c.kept);
        EXPECT_TRUE(ctx.responded);
        EXPECT_EQ(ctx.response.result(), bhttp::status::ok);
    }
}

TEST(Context, AStreamedAnswerThatFailsIsCutOnlyOnceItHasStarted) {
    const std::string large(Context::kBufferedAnswer, 'L');
    {
        Context ctx;
        RecordingWriter writer;
        ctx.body_writer = &writer;
        ctx.begin_stream(bhttp::status::ok, "application/json");
        EXPECT_TRUE(run(ctx.write_body("{\"code\":200")));
        EXPECT_FALSE(ctx.cut_stream("list: the database went away"));
        EXPECT_TRUE(ctx.body().empty());
        EXPECT_TRUE(ctx.errors.empty());
        EXPECT_FALSE(writer.cut_);
    }
    {
        Context ctx;
        RecordingWriter writer;
        writer.fail_on = 1;
        ctx.body_writer = &writer;
        ctx.begin_stream(bhttp::status::ok, "application/json");
        EXPECT_TRUE(run(ctx.write_body(large)));
        EXPECT_FALSE(run(ctx.write_body("more")));
        EXPECT_TRUE(ctx.cut_stream("write answer: broken pipe"));
        EXPECT_TRUE(writer.cut_);
        EXPECT_TRUE(ctx.stopped);
        EXPECT_EQ(ctx.errors, std::vector<std::string>{"write answer: broken pipe"});
    }
    // Without a writer (a handler run on its own) the whole answer is kept.
    Context alone;
    alone.begin_stream(bhttp::status::ok, "application/json");
    EXPECT_TRUE(run(alone.write_body(large)));
    EXPECT_TRUE(run(alone.write_body(large)));
    EXPECT_EQ(alone.body().size(), 2 * large.size());
}

}  // namespace
}  // namespace brimvale::http
