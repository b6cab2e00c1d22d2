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

Params& Params::null() {
    params_.push_back(Param{std::string(), 0, true});
    return *this;
}

int Params::nul_in_text() const noexcept {
    for (std::size_t i = 0; i < params_.size(); ++i) {
        const Param& p = params_[i];
        if (p.null || p.format != 0) continue;
        if (std::memchr(p.value.data(), '\0', p.value.size()) != nullptr) return static_cast<int>(i);
    }
    return -1;
}

std::size_t Params::bytes() const noexcept {
    std::size_t n = 0;
    for (const auto& p : params_) n += p.value.size();
    return n;
}

const char* const* Params::values() const {
    thread_local std::vector<const char*> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i) out[i] = params_[i].null ? nullptr : params_[i].value.c_str();
    return out.data();
}

const int* Params::lengths() const {
    thread_local std::vector<int> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i) out[i] = static_cast<int>(params_[i].value.size());
    return out.data();
}

const int* Params::formats() const {
    thread_local std::vector<int> out;
    out.resize(params_.size());
    for (std::size_t i = 0; i < params_.size(); ++i) out[i] = params_[i].format;
    return out.data();
}

Rows::Rows(pg_result* res) : res_(res), rows_(res ? PQntuples(res) : 0), cols_(res ? PQnfields(res) : 0) {}

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
    if (this != &other) {
        if (res_) PQclear(res_);
        res_ = std::exchange(other.res_, nullptr);
        // Indices belong to the result, so they move with it.
        remembered_ = std::move(other.remembered_);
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
    // One row is read once: the in-order scan finds each name at its first try.
    if (size() <= 1) return column(std::string_view(name));
    if (!remembered_) {
        remembered_.reset(new (std::nothrow) Remembered);
        if (!remembered_) return column(std::string_view(name));
    }
    auto& r = *remembered_;
    for (int k = 0; k < r.count; ++k) {
        const int i = r.next + k < r.count ? r.next + k : r.next + k - r.count;
        const auto& slot = r.slots[i];
        if (slot.address == name && std::strcmp(slot.name, name) == 0) {
            r.next = i + 1 < r.count ? i + 1 : 0;
            return slot.col;
        }
    }
    const std::string_view wanted(name);
    const int col = column(wanted);
    // Absent names are remembered too: a record may read a column that some statements lack.
    if (r.count < Remembered::kSlots && wanted.size() < sizeof r.slots[0].name) {
        auto& slot = r.slots[r.count++];
        slot.address = name;
        slot.col = col;
        std::memcpy(slot.name, name, wanted.size() + 1);
        r.next = r.count < Remembered::kSlots ? r.count : 0;
    }
    return col;
}

bool Rows::is_null(int row, int col) const noexcept {
    return res_ == nullptr || row < 0 || col < 0 || row >= rows_ || col >= cols_ ||
           PQgetisnull(res_, row, col) != 0;
}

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
    std::from_chars(tuples.data(), tuples.data() + tuples.size(), n);
    return n;
}

std::string_view Rows::command() const noexcept {
    if (res_ == nullptr) return {};
    const char* tag = PQcmdStatus(res_);
    return tag ? std::string_view(tag) : std::string_view();
}

}  // namespace brimvale::pg
