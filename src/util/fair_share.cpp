#include "util/fair_share.hpp"

#include <algorithm>
#include <utility>

namespace brimvale::util {

FairShare::FairShare(Limits limits, Now now) : limits_(limits), now_(std::move(now)) {
    limits_.reserve = std::min(limits_.reserve, limits_.capacity);
}

std::uint64_t FairShare::held(std::string_view tenant) const {
    auto it = tenants_.find(std::string(tenant));
    return it == tenants_.end() ? 0 : it->second.held;
}

bool FairShare::waits(std::string_view tenant) const {
    auto it = tenants_.find(std::string(tenant));
    return it != tenants_.end() && !it->second.queue.empty();
}

bool FairShare::others_wait(std::string_view tenant) const {
    for (const auto& [name, t] : tenants_) {
        if (!t.queue.empty() && name != tenant) return true;
    }
    return false;
}

FairShare::Verdict FairShare::judge(std::string_view tenant, std::uint64_t amount, Work work,
                                    std::uint64_t tenant_held) const {
    // The stranger's cap: beyond it, the stranger waits for its own to come back; alone, one claim
    // of any size may go, as for the resource itself.
    if (tenant.empty() && tenant_held > 0 && tenant_held + amount > limits_.stranger_cap)
        return Verdict::refused;
    const std::uint64_t ceiling = work == Work::quick ? limits_.capacity : limits_.capacity - limits_.reserve;
    if (amount > ceiling) return used_ == 0 ? Verdict::grant : Verdict::no_room;
    if (used_ <= ceiling - amount) return Verdict::grant;
    // It would fit, but only in the reserve.
    if (work == Work::lasting && used_ <= limits_.capacity - amount) return Verdict::refused;
    return Verdict::no_room;
}

std::vector<const std::string*> FairShare::serving_order() const {
    std::vector<std::pair<const std::string*, const Tenant*>> waiting;
    for (const auto& [name, t] : tenants_) {
        if (!t.queue.empty()) waiting.emplace_back(&name, &t);
    }
    std::sort(waiting.begin(), waiting.end(), [](const auto& a, const auto& b) {
        if (a.second->held != b.second->held) return a.second->held < b.second->held;
        return a.second->queue.front() < b.second->queue.front();
    });
    std::vector<const std::string*> order;
    order.reserve(waiting.size());
    for (const auto& w : waiting) order.push_back(w.first);
    return order;
}

bool FairShare::try_take(const Claim& claim) {
    const std::string name(claim.tenant);
    auto found = tenants_.find(name);
    const std::uint64_t mine = found == tenants_.end() ? 0 : found->second.held;
    if (found != tenants_.end() && !found->second.queue.empty()) return false;
    const auto now = now_();
    // The claim arrives last: it comes after every waiting tenant holding as much or less, and
    // passes one of them only when the rule refuses that one's claim for now.
    for (const std::string* other : serving_order()) {
        const Tenant& t = tenants_.at(*other);
        if (t.held > mine) break;
        const Queued& q = claims_.at(t.queue.front());
        if (q.deadline <= now) continue;
        if (judge(q.tenant, q.amount, q.work, t.held) != Verdict::refused) return false;
    }
    if (judge(claim.tenant, claim.amount, claim.work, mine) != Verdict::grant) return false;
    tenants_[name].held += claim.amount;
    used_ += claim.amount;
    return true;
}

FairShare::Ticket FairShare::enqueue(const Claim& claim) {
    const Ticket ticket = next_ticket_++;
    std::string name(claim.tenant);
    tenants_[name].queue.push_back(ticket);
    claims_.emplace(ticket, Queued{std::move(name), claim.amount, claim.work, claim.deadline});
    return ticket;
}

bool FairShare::cancel(Ticket ticket) {
    auto it = claims_.find(ticket);
    if (it == claims_.end()) return false;
    const std::string name = it->second.tenant;
    auto& queue = tenants_.at(name).queue;
    queue.erase(std::find(queue.begin(), queue.end(), ticket));
    claims_.erase(it);
    forget_if_unused(name);
    return true;
}

void FairShare::give_back(std::string_view tenant, std::uint64_t amount) {
    auto it = tenants_.find(std::string(tenant));
    if (it == tenants_.end()) return;
    // Never more than was held: nothing wraps round.
    const std::uint64_t back = std::min(amount, it->second.held);
    it->second.held -= back;
    used_ -= back;
    forget_if_unused(it->first);
}

void FairShare::add(std::string_view tenant, std::uint64_t amount) {
    tenants_[std::string(tenant)].held += amount;
    used_ += amount;
}

FairShare::Served FairShare::grant() {
    Served served;
    const auto now = now_();
    // One claim at a time: each grant changes what its tenant holds, and so the order.
    for (bool progressed = true; progressed;) {
        progressed = false;
        for (const std::string* name : serving_order()) {
            Tenant& t = tenants_.at(*name);
            const Ticket head = t.queue.front();
            auto claim = claims_.find(head);
            if (claim->second.deadline <= now) {
                served.expired.push_back(head);
            } else {
                const Verdict v =
                    judge(claim->second.tenant, claim->second.amount, claim->second.work, t.held);
                if (v == Verdict::refused) continue;
                if (v == Verdict::no_room) break;
                t.held += claim->second.amount;
                used_ += claim->second.amount;
                served.granted.push_back(head);
            }
            t.queue.pop_front();
            const std::string tenant = std::move(claim->second.tenant);
            claims_.erase(claim);
            forget_if_unused(tenant);
            progressed = true;
            break;
        }
    }
    return served;
}

void FairShare::forget_if_unused(const std::string& name) {
    auto it = tenants_.find(name);
    if (it != tenants_.end() && it->second.held == 0 && it->second.queue.empty()) tenants_.erase(it);
}

}  // namespace brimvale::util
