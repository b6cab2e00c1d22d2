#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include "pg/pg.hpp"

namespace brimvale::pg {

Params& Params::text(std::string value) {
    params_.push_back(Param{std::move(value), 0, false});
    return *this;
}

Params& Params::integer(std::int64_t value) { return text(std::to_string(value)); }

Params& Params::real(double value) {
    // The server's float8 input takes these spellings; to_chars would write "inf" and "nan".
    if (std::isnan(value)) return text("NaN");
    if (std::isinf(value)) return text(value > 0 ? "Infinity" : "-Infinity");
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    (void)ec;  // 32 bytes always hold the shortest form of a double
    return text(std::string(buf, end));
}

Params& Params::binary(std::string value) {
    params_.push_back(Param{std::move(value), 1, false});
    return *this;
}

// The index is taken before the placeholder is appended: with two parameters present, the entry is
// (2, value) and the bytes go out as $3. The caller's bytes must stay alive and unchanged until
// the statement is sent.
Params& Params::binary_ref(std::string_view value) {
    borrowed_.emplace_back(params_.size(), value);
    return binary(std::string());
}

Params& Params::text_ref(const std::string& value) {
    // A std::string's bytes end in a NUL, as libpq expects of a text parameter.
    borrowed_.emplace_back(params_.size(), value);
    return text(std::string());
}

Params& Params::null() {
    params_.push_back(Param{std::string(), 0, true});
    return *this;
}

// libpq reads a text parameter up to its first NUL and ignores its length, so an embedded NUL
// would cut the value short. Returns the lowest zero-based index, or -1. Borrowed values come
// second, hence the comparison: a hit at 3 among the owned ones gives way to a borrowed one at 1.
int Params::nul_in_text() const noexcept {
    int first = -1;
    auto note = [&](std::size_t i, std::string_view v) {
        if (params_[i].null || params_[i].format != 0) return;
        if (v.find('\0') != std::string_view::npos && (first < 0 || static_cast<int>(i) < first))
            first = static_cast<int>(i);
    };
    for (std::size_t i = 0; i < params_.size(); ++i) note(i, params_[i].value);
    for (const auto& [i, ref] : borrowed_) note(i, ref);
    return first;
}

std::size_t Params::bytes() const noexcept {
    std::size_t n = 0;
    for (const auto& p : params_) n += p.value.size();
    for (const auto& [i, ref] : borrowed_) n += ref.size();
    return n;
}

const char* const* Params::values() const {
    thread_local std::vector<const char*> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i)
        out[i] = params_[i].null ? nullptr : params_[i].value.c_str();
    // An empty borrowed value still is a value: a null pointer would send NULL.
    for (const auto& [i, ref] : borrowed_) out[i] = ref.data() != nullptr ? ref.data() : "";
    return out.data();
}

const int* Params::lengths() const {
    thread_local std::vector<int> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i) out[i] = static_cast<int>(params_[i].value.size());
    for (const auto& [i, ref] : borrowed_) out[i] = static_cast<int>(ref.size());
    return out.data();
}

// Borrowed values need no second pass here, since their placeholders already carry the right
// format.
const int* Params::formats() const {
    thread_local std::vector<int> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i) out[i] = params_[i].format;
    return out.data();
}

Rows::Rows(pg_result* res) : res_(res), rows_(res ? PQntuples(res) : 0), cols_(res ? PQnfields(res) : 0) {}

// Move assignment looks at res_ first, so this relies on the members' in-class defaults being null
// and zero.
Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        if (res_) PQclear(res_);
        // Emptying the source keeps its destructor from clearing the same result again.
        res_ = std::exchange(other.res_, nullptr);
        rows_ = std::exchange(other.rows_, 0);
        cols_ = std::exchange(other.cols_, 0);
        next_column_ = std::exchange(other.next_column_, 0);
    }
    return *this;
}

Rows::~Rows() {
    if (res_) PQclear(res_);
}

int Rows::size() const noexcept { return rows_; }

int Rows::columns() const noexcept { return cols_; }

std::string_view Rows::column_name(int col) const {
    const char* name = res_ ? PQfname(res_, col) : nullptr;
    return name ? std::string_view(name) : std::string_view();
}

// The search starts after the last hit and wraps, so reading columns in order takes one comparison
// each. With four columns and a hit at 1, the next call tries 2, 3, 0, 1. Of two columns with the
// same name, successive calls find one, then the other.
int Rows::column(std::string_view name) const noexcept {
    // Exact match: PQfnumber would fold case and treat quotes specially.
    const int n = columns();
    for (int k = 0; k < n; ++k) {
        const int i = (next_column_ + k) % n;
        if (name == PQfname(res_, i)) {
            next_column_ = i + 1;
            return i;
        }
    }
    return -1;
}

bool Rows::binary(int col) const noexcept {
    return res_ != nullptr && col >= 0 && col < cols_ && PQfformat(res_, col) == 1;
}

unsigned Rows::type(int col) const noexcept {
    return res_ == nullptr || col < 0 || col >= cols_ ? 0u : static_cast<unsigned>(PQftype(res_, col));
}

bool Rows::is_null(int row, int col) const noexcept {
    return res_ == nullptr || row < 0 || col < 0 || row >= rows_ || col >= cols_ ||
           PQgetisnull(res_, row, col) != 0;
}

// SQL NULL and an empty string both come back empty; is_null tells them apart.
std::string_view Rows::get(int row, int col) const noexcept {
    if (res_ == nullptr || row < 0 || col < 0 || row >= rows_ || col >= cols_) return {};
    return std::string_view(PQgetvalue(res_, row, col),
                            static_cast<std::size_t>(PQgetlength(res_, row, col)));
}

std::size_t Rows::bytes() const noexcept { return res_ == nullptr ? 0 : PQresultMemorySize(res_); }

std::int64_t Rows::affected() const noexcept {
    if (res_ == nullptr) return 0;
    std::string_view tuples = PQcmdTuples(res_);
    std::int64_t n = 0;
    // A command without a row count gives an empty string, which leaves n at 0.
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
    return n;
}

std::string_view Rows::command() const noexcept {
    if (res_ == nullptr) return {};
    const char* tag = PQcmdStatus(res_);
    return tag ? std::string_view(tag) : std::string_view();
}

}  // namespace brimvale::pg
