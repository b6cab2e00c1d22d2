/*
 * Classifies an error by the text of its innermost message, so context wrapped around it changes
 * nothing.
 */
#include "store/errors.hpp"

namespace brimvale::store {

bool NotFound(const util::Error* err) {
    if (err == nullptr) return false;
    return err->innermost().find("not found") != std::string::npos;
}

bool TooManyImages(const util::Error& err) { return err.innermost().starts_with(kTooManyImages); }

}  // namespace brimvale::store
