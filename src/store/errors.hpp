#pragma once
// What the store's errors say to the layers above: a record not found, the bound on images.

#include <cstdint>

#include "util/error.hpp"

namespace brimvale::store {

// The message of a single-record read that found no row.
inline constexpr const char* kRecordNotFound = "record not found";

// True when the innermost error of the chain says "not found"; context texts do not count.
bool NotFound(const util::Error* err);
inline bool NotFound(const util::Error& err) { return NotFound(&err); }

// Images one entry may hold after an upload. A form brings at most 1000 parts, so a single upload
// never exceeds it; the bound keeps repeated changes from growing an entry (and the statements
// that rebuild its array) without end.
inline constexpr std::int64_t kMaxImagesPerEntry = 1000;
// The start of the message of a change refused for that bound (an error of kind overBound).
inline constexpr const char* kTooManyImages = "too many images";

}  // namespace brimvale::store
