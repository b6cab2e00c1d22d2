#include "db/config.hpp"

#include "pg/conninfo.hpp"

namespace brimvale::db {

util::Status check_sslmode(const std::string& mode) { return pg::check_sslmode(mode); }

}  // namespace brimvale::db
