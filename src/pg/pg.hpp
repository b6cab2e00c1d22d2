#pragma once
// Asynchronous PostgreSQL on Asio coroutines (libpq in non-blocking mode). A Pool belongs to one
// io_context (one worker thread) and is not shared across threads; it is not thread-safe.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/container/small_vector.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/fair_share.hpp"
#include "util/time.hpp"

struct pg_result;
struct pg_conn;

namespace brimvale::pg {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Statement parameters: untyped (OID 0); text format except byte strings, which go binary.
class Params {
public:
    Params& text(std::string value);
    Params& integer(std::int64_t value);
    Params& real(double value);         // shortest text that reads back as the same double
    Params& binary(std::string value);  // bytea, binary format
    // Binary format too, sent from where the bytes are without a copy of our own: the caller keeps
    // them alive, unchanged, until the statement has been run.
    Params& binary_ref(std::string_view value);
    // A text sent from where it is, likewise: a description of megabytes is not copied once more
    // on its way to the connection's buffer.
    Params& text_ref(const std::string& value);
    Params& null();
    std::size_t size() const noexcept { return params_.size(); }
    // The bytes of all values together.
    std::size_t bytes() const noexcept;
    // Index of the first text parameter holding a NUL byte (which the wire cannot carry), or -1.
    int nul_in_text() const noexcept;

    // For the connection: libpq's parallel arrays, valid on the calling thread until the next call
    // of the same function (they are handed straight to libpq).
    const char* const* values() const;
    const int* lengths() const;
    const int* formats() const;

private:
    struct Param {
        std::string value;
        int format = 0;  // 0 text, 1 binary
        bool null = false;
    };
    // Most statements take up to four parameters: kept inline, they cost no allocation beyond the
    // values' own text, and the object stays small in the coroutine frames that hold it.
    boost::container::small_vector<Param, 4> params_;
    // Parameters whose bytes stay where the caller has them (binary_ref, text_ref): index and
    // bytes.
    std::vector<std::pair<std::size_t, std::string_view>> borrowed_;
};

// The result of one statement, or one row of it when its rows are read one at a time (owns the
// PGresult). Values are the server's bytes in the format the statement asked for: text, or binary
// for a statement sent for binary results (query_binary, Session::send with binary_results);
// binary(col) tells which, and the decoders below read either.
class Rows {
public:
    Rows() = default;
    explicit Rows(pg_result* res);
    Rows(Rows&&) noexcept;
    Rows& operator=(Rows&&) noexcept;
    ~Rows();

    int size() const noexcept;
    int columns() const noexcept;
    std::string_view column_name(int col) const;
    int column(std::string_view name) const noexcept;  // -1 when absent
    bool binary(int col) const noexcept;               // whether the column came in binary form
    unsigned type(int col) const noexcept;             // the column's type OID
    bool is_null(int row, int col) const noexcept;
    std::string_view get(int row, int col) const noexcept;
    std::size_t bytes() const noexcept;         // the memory the result takes
    std::int64_t affected() const noexcept;     // rows changed by an INSERT/UPDATE/DELETE
    std::string_view command() const noexcept;  // the command tag: "INSERT 0 1", "COMMIT", "ROLLBACK"

private:
    pg_result* res_ = nullptr;
    int rows_ = 0;  // counts kept here: every value read checks its row and column against them
    int cols_ = 0;
    mutable int next_column_ = 0;  // callers mostly read columns in order: where to look first
};

// One value of a result, kept together with the result that holds its bytes, so that a large
// value (an image) can be handed on and written out without a copy. Empty for SQL NULL.
struct SharedValue {
    std::shared_ptr<const Rows> result;
    std::string_view bytes;
};

class Connection;
class Pool;

// Who asks for a connection: the deadline of the request it serves (no wait for a connection and
// no statement outlasts it), the realm whose share of the pool it counts against, and whether its
// work is quick or lasting (a list or poll whose size nobody knows beforehand: it never takes the
// pool's reserve, see README "Fair shares"). A bare deadline is a quick caller of no realm, the
// pool's stranger, which shares the pool like one realm more.
struct Claim {
    Claim(Clock::time_point deadline) : deadline(deadline) {}  // NOLINT: a deadline alone is a claim
    Claim(Clock::time_point deadline, std::string_view realm, util::Work work = util::Work::quick)
        : deadline(deadline), realm(realm), work(work) {}

    Clock::time_point deadline;
    std::string_view realm;  // read while the claim waits for a connection only
    util::Work work = util::Work::quick;
};

// Where the rest of a result goes once it turns out large (it did not arrive in one read): it is
// read and parsed on `ex` (a strand of a thread pool) rather than on the thread that sent the
// statement. Receiving tens of megabytes means copying them twice, which would hold up every
// other request of that thread.
struct Spill {
    asio::any_io_executor ex;
};

namespace detail {
struct Waiter;  // a caller queued for a connection
}  // namespace detail

// Exclusive use of one pooled connection; goes back to the pool when destroyed, and only when it
// is idle (no open transaction, results drained); a broken connection is discarded. Its
// statements are bound by the deadline of the claim it was leased for.
class Lease {
public:
    Lease() = default;
    // `realm`: the tenant whose part of the pool the connection counts against.
    Lease(Pool* pool, std::unique_ptr<Connection> conn, std::string realm,
          Clock::time_point deadline = Clock::time_point::max());
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    // Extended protocol, unnamed statement, one exchange (parse/bind/describe/execute/sync).
    asio::awaitable<util::Result<Rows>> query(std::string_view sql, const Params& params);
    // The same exchange with every result column in binary format: a bytea column comes back as
    // its raw bytes, with no hex encoding on either side.
    asio::awaitable<util::Result<Rows>> query_binary(std::string_view sql, const Params& params);
    // Simple query protocol (statements without parameters, BEGIN/COMMIT/ROLLBACK, ";").
    asio::awaitable<util::Result<Rows>> simple(std::string_view sql);

    // Ends the open transaction, if any, with "ROLLBACK", allowing it a moment past the deadline: a
    // connection left inside a transaction cannot serve anyone else. Its failure changes nothing,
    // since the pool drops the connection unless it ends up idle.
    asio::awaitable<void> rollback();

    Connection* get() const noexcept { return conn_.get(); }
    // Counts a failed statement in the pool's error gauge.
    void count_failure() noexcept;

private:
    void give_back() noexcept;
    asio::awaitable<util::Result<Rows>> run(std::string_view sql, const Params* params, bool binary,
                                            Clock::time_point deadline);

    Pool* pool_ = nullptr;
    std::unique_ptr<Connection> conn_;
    std::string realm_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

struct PoolStats {
    std::size_t open = 0;
    std::size_t idle = 0;
    std::size_t waiting = 0;
};

// What operators watch, readable from any thread while the pool's own thread works.
struct PoolGauges {
    std::int64_t in_use = 0;   // connections leased to callers right now
    std::int64_t waiting = 0;  // callers queued for a free connection right now
    std::uint64_t errors = 0;  // failed connects, statements and waits since the pool was built
};

// At most max_conns connections, kept for reuse unless they are broken or their buffers grew
// large; broken connections are discarded and replaced on demand. Callers wait for a free one up
// to their deadline. The pool is shared by realm under the fair-share rule: a freed connection
// goes to the waiting realm that holds the fewest (first come first served among equals, and
// within a realm), and lasting work never takes the last connections (pool_reserve), which stay
// for quick requests of any realm.
// The connections of a pool of `max_conns` that lasting work leaves to quick requests: a quarter,
// at least one once there are two.
std::size_t pool_reserve(std::size_t max_conns) noexcept;

class Pool {
public:
    Pool(asio::any_io_executor ex, std::string conninfo, std::size_t max_conns);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    asio::awaitable<util::Result<Lease>> acquire(Claim claim);

    // Takes a connection (opening one when none is idle) and sends ";" by the simple protocol.
    // A connection on which that fails is discarded.
    asio::awaitable<util::Status> ping(Claim claim);

    // Convenience: acquire, run one statement, release.
    asio::awaitable<util::Result<Rows>> query(std::string_view sql, const Params& params, Claim claim);

    asio::awaitable<util::Result<Rows>> query_binary(std::string_view sql, const Params& params, Claim claim);

    // Closes idle connections now and the others when they come back; later acquires fail.
    void close();
    // On the pool's own thread only.
    PoolStats stats() const noexcept;
    // From any thread.
    PoolGauges gauges() const noexcept;

private:
    friend class Lease;
    friend struct detail::Waiter;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Runs body(lease) between "BEGIN READ WRITE" and "COMMIT" on one connection; sends "ROLLBACK"
// when the body or the COMMIT fails and returns that failure.
template <class T, class Body>
asio::awaitable<util::Result<T>> transaction(Pool& pool, Claim claim, Body body);

// Text form of a bytea[] parameter with every element in hex: {"\\x6162","\\x"}; "{}" when empty.
std::string encode_bytea_array(const std::vector<std::string>& elements);
// The binary form of the same array (dimensions, element type bytea, lengths and raw bytes), for a
// parameter sent with Params::binary: half the bytes of the hex text and no hex work on either
// side. The server types the untyped parameter from the column or expression it meets.
std::string encode_bytea_array_binary(const std::vector<std::string>& elements);
// The same binary form written element by element straight into one buffer, allocated once for
// the size announced and never filled with anything but the elements: large elements (uploaded
// images) are copied into it once, from wherever they are, and it is sent from where it is
// (Params::binary_ref).
class ByteaArrayWriter {
public:
    // Room for `count` elements of `bytes` bytes together. The buffer is empty (and the writer
    // failed()) when that much memory cannot be had.
    ByteaArrayWriter(std::size_t count, std::uint64_t bytes);
    // The size of that parameter.
    static std::uint64_t size_for(std::size_t count, std::uint64_t bytes) noexcept {
        return (count == 0 ? 12 : 20) + 4 * static_cast<std::uint64_t>(count) + bytes;
    }
    // The next element, of `size` bytes: its length is written and the returned place is where
    // its bytes go, which the caller fills. Null when the elements would exceed what was announced.
    char* add(std::size_t size);
    bool failed() const noexcept { return !buffer_; }
    // The parameter's bytes; complete once every announced element has been added and filled.
    std::string_view bytes() const noexcept { return {buffer_.get(), used_}; }
    std::size_t count() const noexcept { return added_; }

private:
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::size_t added_ = 0;
};
// Decoders for text-format results: "\x6162" (hex form), and "{...}" arrays of such elements
// (NULL elements decode as empty strings).
util::Result<std::string> decode_bytea(std::string_view text);
util::Result<std::vector<std::string>> decode_bytea_array(std::string_view text);

// Decoders for binary-format results, giving what the text-format decoders give for the same
// value; `type` is the column's type OID (Rows::type). nullopt: a type they do not read.
//
// A text, name, character varying or character value as it is, a uuid in its hyphenated form,
// an integer in decimal: the text the server would have sent.
std::optional<std::string> binary_text(unsigned type, std::string_view value);
std::optional<std::int64_t> binary_integer(unsigned type, std::string_view value);
// timestamp and timestamptz, in UTC; the infinities are refused, as parse_pg_timestamp does.
std::optional<util::Time> binary_timestamp(unsigned type, std::string_view value);
// bytea[] (NULL elements decode as empty strings, as in text form).
util::Result<std::vector<std::string>> decode_bytea_array_binary(std::string_view value);

}  // namespace brimvale::pg

#include "pg/transaction.ipp"
