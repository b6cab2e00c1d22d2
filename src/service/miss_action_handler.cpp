#include "models/json.hpp"
#include "service/errors.hpp"
#include "service/service.hpp"
#include "store/sqlstore/miss_actions.hpp"
#include "util/strconv.hpp"

namespace brimvale::service {

namespace {
util::Result<std::int64_t> typeFromPath(const Context& c) {
    const std::string_view text = c.param("watchlistTypeID");
    auto v = util::parse_int(text, 10, 64);
    if (!v.ok())
        return util::refuse(util::ErrorKind::badInput, "watchlistTypeID",
                            util::Error(util::num_error_text(text, v.error)));
    return v.value;
}
}  // namespace

// The realm's own row goes with the rule's reads; a bad type is answered once the level passed.
asio::awaitable<void> Service::prepareMissAction(Context& c, MissActionRead& s) {
    s.type = typeFromPath(c);
    if (!s.type) co_return;
    auto missActions = Store.MissActions(db(c));
    s.found.emplace(missActions.Get(*s.type, call(c).realm));
}

asio::awaitable<void> Service::getMissAction(Context& c, MissActionRead& s, const Grant& g) {
    if (!s.type) {
        respondError(c, s.type.error());
        co_return;
    }
    auto act = co_await s.found->get(g);
    if (!act) {
        respondError(c, act.error());
        co_return;
    }
    StatusOK(c, *act);
}

asio::awaitable<void> Service::setMissAction(Context& c, MissActionRead& s, const Grant& g) {
    auto [realm, role, level] = metaFromCtx(g);
    if (!s.type) {
        respondError(c, s.type.error());
        co_return;
    }
    models::MissAction act;
    util::Status decoded = co_await readJsonBody(c, act, "input json");
    if (decoded) {
        decoded = models::validate(act);
        if (!decoded)
            decoded = util::refuse(util::ErrorKind::badInput, "input json", std::move(decoded).error());
    }
    if (!decoded) {
        respondError(c, decoded.error());
        co_return;
    }
    act.RealmId = realm;
    act.TypeId = *s.type;
    co_await logRecord("Got miss action request: ", act);
    auto existing = co_await s.found->get(g);
    auto missActions = Store.MissActions(db(c));
    auto st = co_await missActions.Set(act, std::move(existing));
    if (!st) {
        respondError(c, st.error());
        co_return;
    }
    StatusOK(c, act);
}

}  // namespace brimvale::service
