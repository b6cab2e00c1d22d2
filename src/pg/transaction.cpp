/*
 * Turns a COMMIT answered with the tag ROLLBACK into an error status.
 */
#include "pg/pg.hpp"

namespace brimvale::pg::detail {

util::Status check_commit(const Rows& rows) {
    if (rows.command() == "ROLLBACK") return util::fail("transaction was rolled back instead of committed");
    return {};
}

}  // namespace brimvale::pg::detail
