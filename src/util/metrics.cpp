/*
 * Appends counts and measurements as exposition text to a string the caller owns. TextWriter holds
 * only a reference to that string, so output order is call order and family() has to precede its
 * samples. A sample line starts in series(), which writes the name, labels and separating space;
 * its caller then adds the value and line feed. histogram() turns per-bucket counts, numbered as
 * bucket_index() numbers them, into running totals.
 */
#include "util/metrics.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace brimvale::util::metrics {

// Relies on ascending bounds and treats each as inclusive: with kLatencyBounds, 0.001 lands in
// bucket 1 and 0.0011 in bucket 2, while 11 passes all 14 bounds and yields 14. NaN compares
// false, so it ends in bucket 0.
std::size_t bucket_index(std::span<const double> bounds, double seconds) noexcept {
    std::size_t i = 0;
    while (i < bounds.size() && seconds > bounds[i]) ++i;
    return i;
}

void append_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out.push_back(c);
        }
    }
}

void append_value(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    // Plain decimals where they stay short (bucket bounds read "0.0005", not "5e-04"), exponent
    // form for very small or large values; either way the shortest digits that read back exactly.
    char buf[400];
    // The first pass serves to learn the decimal exponent: 0.0005 comes out as 5e-04 and, -4 being
    // within the limits below, is rewritten as 0.0005, whereas 0.00001 keeps its 1e-05.
    char* end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific).ptr;
    const char* e = std::find(buf, end, 'e');
    int exponent = 0;
    if (e != end) {
        const char* digits = e + 1;
        // from_chars accepts a minus sign but no plus; left in place, the plus would leave
        // exponent at 0 and force 1e+21 into fixed form.
        if (*digits == '+') ++digits;
        std::from_chars(digits, end, exponent);
    }
    if (exponent >= -4 && exponent < 21)
        end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed).ptr;
    out.append(buf, end);
}

namespace {

// HELP text: backslash and line feed escaped (a double quote stays as it is).
void append_help(std::string& out, std::string_view text) {
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out.push_back(c);
        }
    }
}

}  // namespace

void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    append_help(out_, help);
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
}

void TextWriter::series(std::string_view name, std::span<const Label> labels, const Label* extra) {
    out_ += name;
    if (labels.empty() && extra == nullptr) {
        out_ += ' ';
        return;
    }
    out_ += '{';
    bool first = true;
    auto put = [&](const Label& l) {
        if (!first) out_ += ',';
        first = false;
        out_ += l.name;
        out_ += "=\"";
        append_label_value(out_, l.value);
        out_ += '"';
    };
    for (const auto& l : labels) put(l);
    if (extra != nullptr) put(*extra);
    out_ += "} ";
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
    series(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, std::int64_t value) {
    series(name, labels);
    out_ += std::to_string(value);
    out_ += '\n';
}

void TextWriter::sample(std::string_view name, std::span<const Label> labels, double value) {
    series(name, labels);
    append_value(out_, value);
    out_ += '\n';
}

void TextWriter::histogram(std::string_view name, std::span<const Label> labels,
                           std::span<const double> bounds, std::span<const std::uint64_t> counts,
                           double sum) {
    const std::string base(name);
    const std::string bucket = base + "_bucket";
    std::uint64_t cumulative = 0;
    std::string le;
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        // Bounds {0.1, 0.5} with counts {2, 3, 1} print 2, 5 and 6. A missing count adds nothing,
        // so that line repeats the previous total.
        if (i < counts.size()) cumulative += counts[i];
        le.clear();
        if (i < bounds.size()) {
            append_value(le, bounds[i]);
        } else {
            le = "+Inf";
        }
        const Label extra{"le", le};
        series(bucket, labels, &extra);
        out_ += std::to_string(cumulative);
        out_ += '\n';
    }
    sample(base + "_sum", labels, sum);
    // Reusing the final total keeps _count equal to the +Inf bucket.
    sample(base + "_count", labels, cumulative);
}

}  // namespace brimvale::util::metrics
