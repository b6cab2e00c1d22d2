#pragma once
// The wire codec of the Redis client: commands out as RESP arrays of bulk strings, replies in
// through hiredis' incremental reader. No I/O here, and nothing from util/, so the codec can be
// tested and fuzzed on its own.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace brimvale::redis {

enum class ReplyType { string, array, integer, nil, status, error };

// "string", "array", ... for error texts.
std::string_view type_name(ReplyType type) noexcept;

struct Reply {
    ReplyType type = ReplyType::nil;
    std::string str;  // bulk string, status or error text; binary-safe
    long long integer = 0;
    std::vector<Reply> elements;  // array members

    friend bool operator==(const Reply&, const Reply&) = default;
};

// The command as the server receives it: an array of bulk strings, binary-safe.
std::string encode_command(std::span<const std::string_view> args);

// Incremental reply parser: bytes go in as they arrive, whole replies come out in order. Once the
// stream is found corrupt the reader stays broken; the connection it served must be dropped.
class Reader {
public:
    enum class State { reply, incomplete, broken };

    Reader();
    ~Reader();
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&& other) noexcept;
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // False when the reader is (or becomes) broken.
    bool feed(const char* data, std::size_t size);
    // Moves the next whole reply into `out` (State::reply), or says more bytes are needed.
    State next(Reply& out);
    bool broken() const noexcept;
    // Why the reader broke.
    std::string error() const;
    // Bytes fed but not yet consumed by a whole reply.
    std::size_t buffered() const noexcept;

private:
    redisReader* r_;
};

}  // namespace brimvale::redis
