/*
 * Reads and stores the miss action that one watchlist type has in the caller's realm. Both
 * handlers queue a read of the row before checkLevel, so it shares the check's round trip, and
 * hold back a failed type parse until the check has passed: a refused caller gets the access
 * answer, not the parameter error. The write then hands its queued read on to the store's Set.
 */
#include "models/json.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/sqlstore/miss_actions.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {
// A decimal 64-bit parse: "12" gives 12, while "x" gives an error whose text names the reason.
util::Result<std::int64_t> typeFromPath(const Context& c) {
    const std::string_view text = c.param("watchlistTypeID");
    auto v = util::parse_int(text, 10, 64);
    if (!v.ok()) return util::fail(util::num_error_text(text, v.error));
    return v.value;
}
}  // namespace

asio::awaitable<void> Service::getMissAction(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    auto type = typeFromPath(c);
    auto missActions = Store.MissActions(db(c));
    std::optional<pg::Pending<models::MissAction>> pending;
    if (type) pending.emplace(missActions.Get(*type, realm));
    if (!co_await checkLevel(c)) co_return;
    if (!type) {
        ErrorResponseParams(c, &type.error(), {"watchlistTypeID"});
        co_return;
    }
    // pending is filled whenever type parsed, so it can be dereferenced here.
    auto act = co_await pending->get();
    if (!act) {
        errorResponseStore(c, act.error());
        co_return;
    }
    StatusOK(c, *act);
}

asio::awaitable<void> Service::setMissAction(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    auto type = typeFromPath(c);
    auto missActions = Store.MissActions(db(c));
    // Whether the row exists is asked in the checks' round trip.
    std::optional<pg::Pending<models::MissAction>> existing;
    if (type) existing.emplace(missActions.Get(*type, realm));
    if (!co_await checkLevel(c)) co_return;
    if (!type) {
        ErrorResponseParams(c, &type.error(), {"watchlistTypeID"});
        co_return;
    }
    models::MissAction act;
    util::Status decoded = co_await readJsonBody(c, act);
    if (decoded) decoded = models::validate(act);
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    // Set after decoding, so a realm or type in the body is overwritten by the caller's realm and
    // the path's type.
    act.RealmId = realm;
    act.TypeId = *type;
    co_await logRecord("Got miss action request: ", act);
    auto st = co_await missActions.Set(act, std::move(*existing));
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c, act);
}

}  // namespace brimvale::service
