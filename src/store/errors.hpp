#pragma once

#include "util/error.hpp"

namespace brimvale::store {

// The message of a single-record read that found no row.
inline constexpr const char* kRecordNotFound = "record not found";

// True when the innermost error of the chain says "not found"; context texts do not count.
bool NotFound(const util::Error* err);
inline bool NotFound(const util::Error& err) { return NotFound(&err); }

}  // namespace brimvale::store
