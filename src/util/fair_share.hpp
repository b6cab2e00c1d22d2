#pragma once
// The one rule by which every scarce resource of the service is shared among its tenants: the
// pooled database connections, header, upload and answer memory, the log queue. Pure
// bookkeeping of units (connections, bytes): who holds how many, which claims wait; no locks, no
// I/O. The resource that uses it does the waiting and the waking (see util/budget.hpp, pg's pool).
//
// The rule (README, "Fair shares"):
// - Tenants are realms; callers not known yet count as one tenant of their own, the stranger
//   (the empty name), which holds at most its own small cap at once.
// - Work is quick, or lasting (lists and polls, whose size nobody knows beforehand; memory that
//   can be held for long, such as upload content and answers in the making). The last `reserve`
//   units are for quick work only: no set of tenants, however named, can take with lasting work
//   what a newcomer's request needs to get going.
// - When claims wait, the next grant goes to the waiting tenant holding the least (ties: the
//   earlier arrival); a tenant's own claims are served in the order they came. A claim that the
//   rule refuses for now (the reserve, the stranger's cap) does not hold up other tenants' claims
//   behind it; one that waits for room does.
// - A claim larger than all its work may ever hold is granted once nothing at all is held, so that
//   it runs alone rather than never. Nothing is granted past its deadline.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace brimvale::util {

enum class Work { quick, lasting };

class FairShare {
public:
    using Clock = std::chrono::steady_clock;
    using Now = std::function<Clock::time_point()>;
    using Ticket = std::uint64_t;

    struct Limits {
        std::uint64_t capacity = 0;
        std::uint64_t reserve = 0;       // the last units, which lasting work never takes
        std::uint64_t stranger_cap = 0;  // the most the stranger holds at once
    };

    struct Claim {
        std::string_view tenant;  // "" is the stranger
        std::uint64_t amount = 0;
        Work work = Work::quick;
        Clock::time_point deadline = Clock::time_point::max();
    };

    // What one pass over the queue did: claims granted (their units now held by their tenants),
    // in the order served, and claims dropped because their deadline had passed.
    struct Served {
        std::vector<Ticket> granted;
        std::vector<Ticket> expired;
    };

    explicit FairShare(Limits limits, Now now = &Clock::now);

    // Grants `claim` at once when the rule lets it pass every claim waiting; nothing is held
    // otherwise. A tenant's claim never passes one of its own that waits.
    bool try_take(const Claim& claim);
    // Queues `claim`; grant() serves it in its turn.
    Ticket enqueue(const Claim& claim);
    // Takes a waiting claim out of the queue; false when it is not there (granted or dropped).
    bool cancel(Ticket ticket);
    // Units `tenant` no longer holds. Call grant() afterwards: claims may fit now.
    void give_back(std::string_view tenant, std::uint64_t amount);
    // Counts units `tenant` took without asking, past the capacity if need be: work that cannot
    // wait (a log line written outside any request). Those waiting wait for them too.
    void add(std::string_view tenant, std::uint64_t amount);
    // Serves the queue as far as the rule allows now.
    Served grant();

    const Limits& limits() const noexcept { return limits_; }
    std::uint64_t in_use() const noexcept { return used_; }
    std::uint64_t held(std::string_view tenant) const;
    std::size_t waiting() const noexcept { return claims_.size(); }
    // Whether a claim of `tenant` waits / a claim of any other tenant.
    bool waits(std::string_view tenant) const;
    bool others_wait(std::string_view tenant) const;

private:
    enum class Verdict { grant, refused, no_room };
    struct Tenant {
        std::uint64_t held = 0;
        std::deque<Ticket> queue;  // its waiting claims, oldest first
    };
    struct Queued {
        std::string tenant;
        std::uint64_t amount;
        Work work;
        Clock::time_point deadline;
    };

    Verdict judge(std::string_view tenant, std::uint64_t amount, Work work, std::uint64_t tenant_held) const;
    // Waiting tenants in the order the rule serves them: fewest held first, earlier arrival first.
    std::vector<const std::string*> serving_order() const;
    void forget_if_unused(const std::string& name);

    Limits limits_;
    Now now_;
    std::uint64_t used_ = 0;
    Ticket next_ticket_ = 0;                           // also the order of arrival
    std::unordered_map<std::string, Tenant> tenants_;  // those holding or waiting
    std::map<Ticket, Queued> claims_;
};

}  // namespace brimvale::util
