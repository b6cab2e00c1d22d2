#pragma once
// The process-wide byte budgets as the HTTP layer uses them (util/budget.hpp), and the upload
// parser's view of one: the content of one tenant's upload, taken as lasting work.

#include <string>

#include "http/multipart.hpp"
#include "util/budget.hpp"

namespace brimvale::http {

using MemoryBudget = util::MemoryBudget;
using BudgetShare = util::BudgetShare;

// What the multipart parser takes file content from while the upload arrives: one tenant's bytes
// of `budget`, lasting work (the client sets the pace), never the budget's reserve.
class UploadPool final : public multipart::MemoryPool {
public:
    UploadPool(MemoryBudget& budget, std::string tenant) : budget_(budget), tenant_(std::move(tenant)) {}
    bool try_take(std::uint64_t bytes) noexcept override {
        return budget_.try_take(tenant_, util::Work::lasting, bytes);
    }
    void give_back(std::uint64_t bytes) noexcept override { budget_.give_back(tenant_, bytes); }
    bool others_wait() const noexcept override { return budget_.others_wait(tenant_); }

private:
    MemoryBudget& budget_;
    std::string tenant_;
};

}  // namespace brimvale::http
