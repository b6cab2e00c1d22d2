/*
 * Turns argument lists into request bytes and reply bytes into Reply trees. Bytes given to feed
 * collect in the hiredis reader and next hands out one converted reply per call, so a caller
 * repeats next until it reports incomplete, then feeds more. The Reader is the sole owner of its
 * hiredis handle; a move leaves null behind, which broken() counts as broken.
 */
#include "redis/protocol.hpp"

#include <hiredis/hiredis.h>

#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace brimvale::redis {

namespace {

struct ReplyDeleter {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyDeleter>;

// REDIS_REPLY_NIL and every code without a case of its own end as nil, for which convert copies no
// payload.
ReplyType to_type(int t) {
    switch (t) {
        case REDIS_REPLY_STRING:
            return ReplyType::string;
        case REDIS_REPLY_ARRAY:
            return ReplyType::array;
        case REDIS_REPLY_INTEGER:
            return ReplyType::integer;
        case REDIS_REPLY_STATUS:
            return ReplyType::status;
        case REDIS_REPLY_ERROR:
            return ReplyType::error;
        default:
            return ReplyType::nil;
    }
}

// A deep copy, recursing once per array level, so the result outlives the hiredis reply that next
// frees.
Reply convert(const redisReply& r) {
    Reply out;
    out.type = to_type(r.type);
    switch (out.type) {
        case ReplyType::string:
        case ReplyType::status:
        case ReplyType::error:
            // The explicit length keeps zero bytes inside a bulk string; a plain C string copy
            // would stop at the first one.
            out.str.assign(r.str, r.len);
            break;
        case ReplyType::integer:
            out.integer = r.integer;
            break;
        case ReplyType::array:
            out.elements.reserve(r.elements);
            for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
            break;
        case ReplyType::nil:
            break;
    }
    return out;
}

}  // namespace

std::string_view type_name(ReplyType type) noexcept {
    switch (type) {
        case ReplyType::string:
            return "string";
        case ReplyType::array:
            return "array";
        case ReplyType::integer:
            return "integer";
        case ReplyType::nil:
            return "nil";
        case ReplyType::status:
            return "status";
        case ReplyType::error:
            return "error";
    }
    return "unknown";
}

std::string encode_command(std::span<const std::string_view> args) {
    std::vector<const char*> argv;
    std::vector<std::size_t> argvlen;
    argv.reserve(args.size());
    argvlen.reserve(args.size());
    for (auto a : args) {
        argv.push_back(a.data());
        argvlen.push_back(a.size());
    }
    // hiredis takes the count as an int, so a larger one has to be refused before the cast below.
    if (args.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw std::bad_alloc();
    char* cmd = nullptr;
    const int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), argvlen.data());
    if (n < 0 || cmd == nullptr) throw std::bad_alloc();
    std::string out(cmd, static_cast<std::size_t>(n));
    redisFreeCommand(cmd);
    return out;
}

Reader::Reader() : r_(redisReaderCreate()) {
    if (r_ == nullptr) throw std::bad_alloc();
}

Reader::~Reader() {
    if (r_ != nullptr) redisReaderFree(r_);
}

Reader::Reader(Reader&& other) noexcept : r_(std::exchange(other.r_, nullptr)) {}

Reader& Reader::operator=(Reader&& other) noexcept {
    // Without this test a self-move would free the handle and then keep using it.
    if (this != &other) {
        if (r_ != nullptr) redisReaderFree(r_);
        r_ = std::exchange(other.r_, nullptr);
    }
    return *this;
}

bool Reader::feed(const char* data, std::size_t size) {
    if (broken()) return false;
    return redisReaderFeed(r_, data, size) == REDIS_OK;
}

Reader::State Reader::next(Reply& out) {
    if (broken()) return State::broken;
    void* raw = nullptr;
    if (redisReaderGetReply(r_, &raw) != REDIS_OK) {
        if (raw != nullptr) freeReplyObject(raw);
        return State::broken;
    }
    // REDIS_OK with a null pointer means part of a reply is still to come; a nil from the server
    // is a non-null object of type nil.
    if (raw == nullptr) return State::incomplete;
    ReplyPtr reply(static_cast<redisReply*>(raw));
    out = convert(*reply);
    return State::reply;
}

bool Reader::broken() const noexcept { return r_ == nullptr || r_->err != 0; }

std::string Reader::error() const {
    if (r_ == nullptr) return "reader moved away";
    return r_->errstr;
}

std::size_t Reader::buffered() const noexcept {
    if (r_ == nullptr || r_->buf == nullptr) return 0;
    // With 20 bytes held and the parser at position 12, this gives 8.
    return r_->len - r_->pos;
}

}  // namespace brimvale::redis
