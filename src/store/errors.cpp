#include "store/errors.hpp"

namespace brimvale::store {

bool NotFound(const util::Error* err) {
    if (err == nullptr) return false;
    return err->innermost().find("not found") != std::string::npos;
}

}  // namespace brimvale::store
