#pragma once
// A route's access rule, the grants the chain hands a handler once the rule allowed its caller,
// and the rows of the route table that tie a path to a handler's phases.

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "http/context.hpp"
#include "models/models.hpp"
#include "pg/session.hpp"
#include "util/fair_share.hpp"

namespace brimvale::service {

namespace asio = boost::asio;
using http::Context;

class Service;
class Rule;

// Who may call a route, apart from the path's watchlist (which a handler asks for by the grant
// its answer takes, see Phases).
struct Access {
    auth::PermissionLevel minLevel = 0;  // below it: 401 ...
    bool emptyListBelow = false;         // ... or, for the lists, 200 with an empty list
};

// What the route's rule allowed: the caller, at its level. Only the chain makes one, after the
// rule has passed, and the results of the request's reads are handed out only against it.
class Grant : public pg::ReadPermit {
public:
    const std::string& realm() const noexcept { return *realm_; }
    const std::string& role() const noexcept { return *role_; }
    auth::PermissionLevel level() const noexcept { return level_; }

private:
    friend class Rule;
    Grant(const std::string& realm, const std::string& role, auth::PermissionLevel level)
        : realm_(&realm), role_(&role), level_(level) {}

    const std::string* realm_;
    const std::string* role_;
    auth::PermissionLevel level_;
};

// The same, for a route on one watchlist: the path's watchlist is in the caller's realm and
// reachable at its level.
class WatchlistGrant : public Grant {
public:
    const models::Watchlist& watchlist() const noexcept { return *watchlist_; }

private:
    friend class Rule;
    WatchlistGrant(const Grant& caller, const models::Watchlist& wl) : Grant(caller), watchlist_(&wl) {}

    const models::Watchlist* watchlist_;
};

// A handler's phases, which the chain runs around the route's rule:
//   1. `prepare` (optional) before anything was read from the database: queues the statements
//      that may go with the rule's own (those whose cost and result depend on nothing but the
//      caller's own realm) and may read the request body. It answers nothing.
//   2. the rule's level: a caller below the route's level is answered by the rule.
//   3. `admit` (optional): input refused before the path's watchlist is looked at; false when it
//      has answered.
//   4. the rule's watchlist, when `answer` takes a WatchlistGrant: the path's watchlist is loaded
//      in the caller's realm, and a protected one needs the admin level.
//   5. `answer`, with the grant: reads what the rule allowed, writes, answers.
// A handler cannot skip its rule: applying it is not the handler's part, and the grant its answer
// takes (and every read's result with it) comes only from the rule. A handler keeps what it needs
// between its phases in a State of its own, made afresh for each request.
template <class Answer>
struct AnswerOf {
    static_assert(sizeof(Answer) == 0,
                  "a route's answer is asio::awaitable<void>(Context&, [State&,] const Grant& or const "
                  "WatchlistGrant&)");
};
template <class S, class G>
struct AnswerOf<asio::awaitable<void> (Service::*)(Context&, S&, const G&)> {
    using State = S;
    using GrantType = G;
    static constexpr bool stateful = true;
};
template <class G>
struct AnswerOf<asio::awaitable<void> (Service::*)(Context&, const G&)> {
    struct None {};
    using State = None;
    using GrantType = G;
    static constexpr bool stateful = false;
};

// One row of the route table.
struct Route {
    http::bhttp::verb method;
    std::string_view path;  // under /api/watchlist
    Access access;
    // The handler's phases around the rule (see AnswerOf).
    asio::awaitable<void> (*run)(Service&, const Route&, Context&);
    // The rule loads the path's watchlist.
    bool watchlist;
    // Lists and polls, whose size nobody knows beforehand, are lasting work: they never take the
    // part of the pool that quick requests need (README "Fair shares").
    util::Work work = util::Work::quick;
};

}  // namespace brimvale::service
