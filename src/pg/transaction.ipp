#pragma once
// Included at the end of pg/pg.hpp.

#include <type_traits>
#include <utility>

namespace brimvale::pg {

namespace detail {

// A COMMIT in a transaction that already failed is answered with the tag ROLLBACK, not an error.
util::Status check_commit(const Rows& rows);

}  // namespace detail

template <class T, class Body>
asio::awaitable<util::Result<T>> transaction(Pool& pool, Claim claim, Body body) {
    auto lease = co_await pool.acquire(claim);
    if (!lease) co_return std::unexpected(std::move(lease).error());

    auto begin = co_await lease->simple("BEGIN READ WRITE");
    if (!begin) {
        co_await lease->rollback();
        co_return std::unexpected(std::move(begin).error());
    }

    util::Result<T> result = co_await body(*lease);
    if (!result) {
        co_await lease->rollback();
        co_return result;
    }

    auto commit = co_await lease->simple("COMMIT");
    if (!commit) {
        co_await lease->rollback();
        co_return std::unexpected(std::move(commit).error());
    }
    if (auto ok = detail::check_commit(*commit); !ok) co_return std::unexpected(std::move(ok).error());
    co_return result;
}

}  // namespace brimvale::pg
