#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "pg/pg.hpp"

namespace brimvale::pg {

Params& Params::text(std::string value) {
    values_.push_back(std::move(value));
    is_null_.push_back(0);
    formats_.push_back(0);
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
    values_.push_back(std::move(value));
    is_null_.push_back(0);
    formats_.push_back(1);
    return *this;
}

Params& Params::null() {
    values_.emplace_back();
    is_null_.push_back(1);
    formats_.push_back(0);
    return *this;
}

int Params::nul_in_text() const noexcept {
    for (std::size_t i = 0; i < values_.size(); ++i) {
        if (is_null_[i] || formats_[i] != 0) continue;
        if (std::memchr(values_[i].data(), '\0', values_[i].size()) != nullptr) return static_cast<int>(i);
    }
    return -1;
}

const char* const* Params::values() const {
    ptrs_.resize(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) ptrs_[i] = is_null_[i] ? nullptr : values_[i].c_str();
    return ptrs_.data();
}

const int* Params::lengths() const {
    lengths_.resize(values_.size());
    for (std::size_t i = 0; i < values_.size(); ++i) lengths_[i] = static_cast<int>(values_[i].size());
    return lengths_.data();
}

const int* Params::formats() const { return formats_.data(); }

Rows::Rows(pg_result* res) : res_(res) {}

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        if (res_) PQclear(res_);
        res_ = std::exchange(other.res_, nullptr);
        // Indices belong to the result, so they move with it.
        std::copy(other.remembered_, other.remembered_ + other.remembered_count_, remembered_);
        remembered_count_ = std::exchange(other.remembered_count_, 0);
        next_column_ = std::exchange(other.next_column_, 0);
    }
    return *this;
}

Rows::~Rows() {
    if (res_) PQclear(res_);
}

int Rows::size() const noexcept { return res_ ? PQntuples(res_) : 0; }

int Rows::columns() const noexcept { return res_ ? PQnfields(res_) : 0; }

std::string_view Rows::column_name(int col) const {
    const char* name = res_ ? PQfname(res_, col) : nullptr;
    return name ? std::string_view(name) : std::string_view();
}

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

int Rows::column(const char* name) const noexcept {
    for (int i = 0; i < remembered_count_; ++i) {
        auto [address, col] = remembered_[i];
        // The address is a hint; the name is still compared, so a reused buffer cannot mislead.
        if (address == name && col >= 0 && std::strcmp(PQfname(res_, col), name) == 0) return col;
    }
    int col = column(std::string_view(name));
    if (remembered_count_ < kRemembered) remembered_[remembered_count_++] = {name, col};
    return col;
}

bool Rows::is_null(int row, int col) const noexcept {
    return res_ == nullptr || row < 0 || col < 0 || row >= size() || col >= columns() ||
           PQgetisnull(res_, row, col) != 0;
}

std::string_view Rows::get(int row, int col) const noexcept {
    if (res_ == nullptr || row < 0 || col < 0 || row >= size() || col >= columns()) return {};
    return std::string_view(PQgetvalue(res_, row, col),
                            static_cast<std::size_t>(PQgetlength(res_, row, col)));
}

std::int64_t Rows::affected() const noexcept {
    if (res_ == nullptr) return 0;
    std::string_view tuples = PQcmdTuples(res_);
    std::int64_t n = 0;
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
    return n;
}

std::string_view Rows::command() const noexcept {
    if (res_ == nullptr) return {};
    const char* tag = PQcmdStatus(res_);
    return tag ? std::string_view(tag) : std::string_view();
}

}  // namespace brimvale::pg
