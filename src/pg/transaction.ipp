#pragma once
// Included at the end of pg/pg.hpp.

#include <type_traits>
#include <utility>

namespace brimvale::pg {

namespace detail {

// Rolls back on a connection that can still take a statement; its error changes nothing, since
// the connection is dropped by the pool unless it ends up idle.
asio::awaitable<void> rollback(Lease& lease);

// A COMMIT in a transaction that already failed is answered with the tag ROLLBACK, not an error.
util::Status check_commit(const Rows& rows);

}  // namespace detail

template <class T, class Body>
asio::awaitable<util::Result<T>> transaction(Pool& pool, Clock::time_point deadline, Body body) {
    auto lease = co_await pool.acquire(deadline);
    if (!lease) co_return std::unexpected(std::move(lease).error());

    auto begin = co_await lease->simple("BEGIN READ WRITE");
    if (!begin) {
        co_await detail::rollback(*lease);
        co_return std::unexpected(std::move(begin).error());
    }

    util::Result<T> result = co_await body(*lease);
    if (!result) {
        co_await detail::rollback(*lease);
        co_return result;
    }

    auto commit = co_await lease->simple("COMMIT");
    if (!commit) {
        co_await detail::rollback(*lease);
        co_return std::unexpected(std::move(commit).error());
    }
    if (auto ok = detail::check_commit(*commit); !ok) co_return std::unexpected(std::move(ok).error());
    co_return result;
}

}  // namespace brimvale::pg
