#include "models/format.hpp"

#include <cmath>
#include <string>

#include "util/json.hpp"

namespace brimvale::models::plus_v {

std::string float_text(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::string out;
    const util::json::FloatDigits d = util::json::shortest_digits(v);
    if (d.exp >= -4 && d.exp < 6)
        util::json::append_fixed(out, d);
    else
        util::json::append_exponent(out, d);
    return out;
}

}  // namespace brimvale::models::plus_v
