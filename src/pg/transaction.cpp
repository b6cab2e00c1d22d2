#include <libpq-fe.h>

#include "pg/connection.hpp"
#include "pg/pg.hpp"

namespace brimvale::pg::detail {

asio::awaitable<void> rollback(Lease& lease) {
    Connection* c = lease.get();
    if (c == nullptr || !c->can_send()) co_return;
    if (PQtransactionStatus(c->native()) == PQTRANS_IDLE) co_return;
    (void)co_await lease.simple("ROLLBACK");
}

util::Status check_commit(const Rows& rows) {
    if (rows.command() == "ROLLBACK") return util::fail("transaction was rolled back instead of committed");
    return {};
}

}  // namespace brimvale::pg::detail
