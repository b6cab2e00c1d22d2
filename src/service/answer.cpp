#include "service/answer.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/errors.hpp"

namespace brimvale::service {

namespace {
// Room before the request's write deadline for the answer itself once it stops waiting.
constexpr auto kAnswerMargin = std::chrono::seconds(1);
constexpr auto kSliceTime = std::chrono::milliseconds(1);
// The clock is looked at once in this many steps: a step is one row, some microseconds.
constexpr unsigned kStepsPerLook = 16;
}  // namespace

// An answer being made is lasting work of its caller's realm (see Fair shares in the README).
asio::awaitable<std::optional<http::BudgetShare>> takeAnswerMemory(http::MemoryBudget& budget, Context& c,
                                                                   std::uint64_t bytes, bool wait) {
    http::BudgetShare share(&budget, std::string(c.state ? c.state->tenant() : std::string_view()));
    if (budget.try_take(share.tenant(), util::Work::lasting, bytes)) {
        share.add(bytes);
        co_return share;
    }
    if (!wait) co_return std::nullopt;
    if (!co_await budget.take(share.tenant(), util::Work::lasting, bytes, c.deadline - kAnswerMargin))
        co_return std::nullopt;
    share.add(bytes);
    co_return share;
}

bool growAnswerMemory(http::MemoryBudget& budget, http::BudgetShare& share, std::uint64_t bytes) {
    if (!budget.try_take(share.tenant(), util::Work::lasting, bytes)) return false;
    share.add(bytes);
    return true;
}

util::Error noAnswerMemory(const http::MemoryBudget& budget, std::uint64_t bytes) {
    return util::Error(fmt::format("no room for {} bytes of answer memory before the request's deadline "
                                   "({} of {} bytes in use)",
                                   bytes, budget.in_use(), budget.limit()))
        .as(util::ErrorKind::unavailable);
}

asio::awaitable<void> Slicer::step() {
    if (++steps_ % kStepsPerLook != 0) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (now - since_ < kSliceTime) co_return;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    since_ = std::chrono::steady_clock::now();
}

ListAnswer::ListAnswer(Context& c, http::MemoryBudget& budget, http::BudgetShare share)
    : c_(c), budget_(budget), w_(out_) {
    auto kept = std::make_shared<http::BudgetShare>(std::move(share));
    share_ = kept.get();
    c_.answer_memory = std::move(kept);
    c_.begin_stream(http::bhttp::status::ok, kJsonContentType);
    out_.reserve(2 * kAnswerSlice);
    w_.begin_object();
    w_.key("code");
    w_.int64(200);
    w_.key("data");
    w_.begin_array();
}

bool ListAnswer::refused() {
    if (!w_.failed()) return false;
    static constexpr std::string_view kRefused = "json: unsupported value: a number that is not finite";
    failed_ = true;
    if (!c_.cut_stream(std::string(kRefused))) {
        c_.respond(http::bhttp::status::ok, kJsonContentType, std::string());
        c_.errors.emplace_back(kRefused);
        c_.stop();
    }
    return true;
}

asio::awaitable<util::Status> ListAnswer::flush() {
    if (failed_) co_return util::fail("the answer failed");
    if (refused()) co_return util::fail("the answer failed");
    if (out_.size() >= kAnswerSlice) {
        // About to pass what is kept anyway: kept whole instead when the budget has room now.
        if (!askedToKeep_ && c_.answer_kept() + out_.size() >= Context::kBufferedAnswer) {
            askedToKeep_ = true;
            if (growAnswerMemory(budget_, *share_, kKeptAnswer)) c_.keep_up_to(kKeptAnswer);
        }
        auto st = co_await c_.write_body(out_);
        out_.clear();
        // A huge item grew the slice: its room goes back rather than staying with the answer.
        if (out_.capacity() > 8 * kAnswerSlice) {
            std::string().swap(out_);
            out_.reserve(2 * kAnswerSlice);
        }
        if (!st) {
            failed_ = true;
            c_.cut_stream(st.error().message());
            co_return st;
        }
    }
    co_await slicer_.step();
    co_return util::Status{};
}

asio::awaitable<void> ListAnswer::finish() {
    if (failed_) co_return;
    w_.end_array();
    w_.key("error");
    w_.string("");
    w_.end_object();
    if (refused()) co_return;
    auto st = co_await c_.write_body(out_);
    if (st) st = co_await c_.end_stream();
    if (!st) {
        failed_ = true;
        c_.cut_stream(st.error().message());
    }
    std::string().swap(out_);
}

void ListAnswer::fail(const util::Error& err) {
    if (failed_) return;
    failed_ = true;
    if (!c_.cut_stream(err.message())) respondError(c_, err);
}

util::Status GroupedEntries::add(std::size_t index, std::string_view json) {
    auto& runs = runs_[index];
    if (index == last_ && !runs.empty()) {
        text_.push_back(',');
        text_.append(json);
        runs.back().length += 1 + json.size();
        size_ += 1 + json.size();
    } else {
        runs.push_back(Run{size_, json.size()});
        text_.append(json);
        size_ += json.size();
        last_ = index;
    }
    if (file_.is_open()) {
        if (text_.size() < kAnswerSlice) return {};
        auto st = file_.append(text_);
        text_.clear();
        return st;
    }
    if (text_.size() <= memory_) return {};
    if (auto st = file_.open(); !st) return st;
    auto st = file_.append(text_);
    std::string().swap(text_);
    text_.reserve(2 * kAnswerSlice);
    return st;
}

util::Status GroupedEntries::seal() {
    if (!file_.is_open()) return {};
    auto st = file_.append(text_);
    std::string().swap(text_);
    return st;
}

util::Status GroupedEntries::copy(std::uint64_t offset, std::size_t length, std::string& out) const {
    if (file_.is_open()) return file_.read(offset, length, out);
    out.append(text_, static_cast<std::size_t>(offset), length);
    return {};
}

}  // namespace brimvale::service
