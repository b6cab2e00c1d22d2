#include "models/json.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/errors.hpp"
#include "store/sqlstore/miss_actions.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {
util::Result<std::int64_t> typeFromPath(const Context& c) {
    const std::string_view text = c.param("watchlistTypeID");
    auto v = util::parse_int(text, 10, 64);
    if (!v.ok()) return util::fail(util::num_error_text(text, v.error));
    return v.value;
}
}  // namespace

asio::awaitable<void> Service::getMissAction(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level <= 0) {
        errorResponse(c, 401);
        co_return;
    }
    auto type = typeFromPath(c);
    if (!type) {
        ErrorResponseParams(c, &type.error(), {"watchlistTypeID"});
        co_return;
    }
    auto missActions = Store.MissActions(claimOf(c));
    auto act = co_await missActions.Get(*type, realm);
    if (!act) {
        if (store::NotFound(act.error()))
            errorResponse(c, 404);
        else
            ErrorResponseDB(c, act.error());
        co_return;
    }
    StatusOK(c, *act);
}

asio::awaitable<void> Service::setMissAction(Context& c) {
    auto [realm, role, level] = metaFromCtx(c);
    if (level < 2) {
        errorResponse(c, 401);
        co_return;
    }
    auto type = typeFromPath(c);
    if (!type) {
        ErrorResponseParams(c, &type.error(), {"watchlistTypeID"});
        co_return;
    }
    models::MissAction act;
    auto body = co_await c.read_body(kJsonBodyLimit);
    util::Status decoded = body ? models::read_json(*body, act) : util::Status(util::fail(std::move(body).error()));
    if (decoded) decoded = models::validate(act);
    if (!decoded) {
        ErrorResponseParams(c, &decoded.error(), {"input json"});
        co_return;
    }
    act.RealmId = realm;
    act.TypeId = *type;
    logger.info("Got miss action request: " + models::format_plus_v(act));
    auto missActions = Store.MissActions(claimOf(c));
    auto st = co_await missActions.Set(act);
    if (!st) {
        ErrorResponseDB(c, st.error());
        co_return;
    }
    StatusOK(c, act);
}

}  // namespace brimvale::service
