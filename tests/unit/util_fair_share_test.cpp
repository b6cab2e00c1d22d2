// The fair-share rule on its own: scenarios of who holds what, who waits, what comes free and who
// is served, played step by step against a clock the test moves.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "util/fair_share.hpp"

namespace brimvale::util {
namespace {

using namespace std::chrono_literals;
using Clock = FairShare::Clock;
constexpr auto kQuick = Work::quick;
constexpr auto kLasting = Work::lasting;
const std::string kStranger;

// One step of a scenario.
struct Take {  // try_take, and whether it is granted
    std::string tenant;
    std::uint64_t amount;
    Work work;
    bool granted;
};
struct Queue {  // a claim that waits, known by its label
    std::string label, tenant;
    std::uint64_t amount;
    Work work = kQuick;
    Clock::duration deadline = 10s;  // from the scenario's clock at the time
};
struct Give {
    std::string tenant;
    std::uint64_t amount;
};
struct Cancel {
    std::string label;
};
struct Advance {
    Clock::duration by;
};
struct Serve {  // grant(): the labels granted, in order, and those dropped at their deadline
    std::vector<std::string> granted;
    std::vector<std::string> expired = {};
};
struct InUse {
    std::uint64_t units;
};
using Step = std::variant<Take, Queue, Give, Cancel, Advance, Serve, InUse>;

struct Scenario {
    std::string name;
    FairShare::Limits limits;
    std::vector<Step> steps;
};

class Player {
public:
    explicit Player(const Scenario& s) : share_(s.limits, [this] { return now_; }) {}

    void play(const Step& step, std::size_t index) {
        SCOPED_TRACE("step " + std::to_string(index + 1));
        std::visit([this](const auto& s) { run(s); }, step);
    }

private:
    void run(const Take& s) {
        EXPECT_EQ(share_.try_take({s.tenant, s.amount, s.work, now_ + 10s}), s.granted)
            << "try_take by '" << s.tenant << "' of " << s.amount;
    }
    void run(const Queue& s) {
        labels_[share_.enqueue({s.tenant, s.amount, s.work, now_ + s.deadline})] = s.label;
    }
    void run(const Give& s) { share_.give_back(s.tenant, s.amount); }
    void run(const Cancel& s) {
        for (const auto& [ticket, label] : labels_) {
            if (label == s.label) {
                EXPECT_TRUE(share_.cancel(ticket));
                return;
            }
        }
        ADD_FAILURE() << "no claim " << s.label;
    }
    void run(const Advance& s) { now_ += s.by; }
    void run(const Serve& s) {
        const auto served = share_.grant();
        EXPECT_EQ(names(served.granted), s.granted) << "granted";
        EXPECT_EQ(names(served.expired), s.expired) << "expired";
    }
    void run(const InUse& s) { EXPECT_EQ(share_.in_use(), s.units); }

    std::vector<std::string> names(const std::vector<FairShare::Ticket>& tickets) const {
        std::vector<std::string> out;
        for (auto t : tickets) out.push_back(labels_.at(t));
        return out;
    }

    Clock::time_point now_ = Clock::time_point() + 1h;
    FairShare share_;
    std::map<FairShare::Ticket, std::string> labels_;
};

const std::vector<Scenario>& scenarios() {
    static const std::vector<Scenario> all = {
        {"a freed unit goes to the waiting tenant holding the least, then in turn",
         {.capacity = 2},
         {Take{"A", 1, kQuick, true}, Take{"A", 1, kQuick, true}, Queue{"a3", "A", 1}, Queue{"a4", "A", 1},
          Queue{"b1", "B", 1}, Serve{{}}, Give{"A", 1}, Serve{{"b1"}}, Give{"A", 1}, Serve{{"a3"}},
          Give{"B", 1}, Serve{{"a4"}}, InUse{2}}},
        {"a tenant's own claims come first come first served",
         {.capacity = 1},
         {Take{"A", 1, kQuick, true}, Queue{"x", "A", 1}, Queue{"y", "A", 1}, Give{"A", 1}, Serve{{"x"}}}},
        {"among tenants holding as much, the earlier arrival",
         {.capacity = 1},
         {Take{"C", 1, kQuick, true}, Queue{"b", "B", 1}, Queue{"a", "A", 1}, Give{"C", 1}, Serve{{"b"}}}},
        {"lasting work never takes the reserve, quick work does",
         {.capacity = 4, .reserve = 1},
         {Take{"A", 1, kLasting, true}, Take{"A", 2, kLasting, true}, Take{"A", 1, kLasting, false},
          Take{"B", 1, kLasting, false}, Take{"B", 1, kQuick, true}, InUse{4}}},
        {"however many realms are named, lasting work leaves the reserve to a newcomer",
         {.capacity = 4, .reserve = 1},
         {Take{"r1", 1, kLasting, true}, Take{"r2", 1, kLasting, true}, Take{"r3", 1, kLasting, true},
          Take{"r4", 1, kLasting, false}, Take{"quiet", 1, kQuick, true}}},
        {"a lasting claim the reserve refuses does not hold up a quick one behind it",
         {.capacity = 4, .reserve = 1},
         {Take{"A", 1, kLasting, true}, Take{"B", 2, kQuick, true}, Take{"C", 1, kQuick, true},
          Queue{"a", "A", 1, kLasting}, Queue{"b", "B", 1, kQuick}, Give{"C", 1}, Serve{{"b"}}, Give{"B", 2},
          Serve{{"a"}}}},
        {"a claim that waits for room holds up tenants holding more, until they hold less",
         {.capacity = 100},
         {Take{"A", 60, kQuick, true}, Take{"B", 30, kQuick, true}, Queue{"b2", "B", 50}, Queue{"a2", "A", 5},
          Give{"A", 10}, Serve{{}}, Give{"A", 40}, Serve{{"a2", "b2"}}, InUse{95}}},
        {"a new claim does not pass a waiting one of a tenant holding as much or less",
         {.capacity = 100},
         {Take{"A", 90, kQuick, true}, Queue{"b", "B", 20}, Take{"C", 5, kQuick, false},
          Take{"A", 5, kQuick, false}, Give{"A", 10}, Serve{{"b"}}, Take{"C", 5, kQuick, false}, Give{"A", 5},
          Take{"C", 5, kQuick, true}}},
        {"a new claim passes a waiting one that the rule refuses for now",
         {.capacity = 4, .reserve = 1},
         {Take{"A", 3, kLasting, true}, Queue{"a", "A", 1, kLasting}, Serve{{}}, Take{"B", 1, kQuick, true}}},
        {"a tenant's claim never passes one of its own that waits",
         {.capacity = 100},
         {Take{"A", 50, kQuick, true}, Take{"B", 40, kQuick, true}, Queue{"a", "A", 20},
          Take{"A", 5, kQuick, false}, Take{"B", 5, kQuick, true}}},
        {"the stranger stays within its cap; realms do not count against it",
         {.capacity = 100, .stranger_cap = 10},
         {Take{kStranger, 8, kQuick, true}, Take{kStranger, 5, kQuick, false}, Take{"R", 50, kQuick, true},
          Give{kStranger, 8}, Take{kStranger, 10, kQuick, true}}},
        {"alone, the stranger may hold one claim larger than its cap",
         {.capacity = 100, .stranger_cap = 10},
         {Take{kStranger, 30, kQuick, true}, Take{kStranger, 1, kQuick, false}, InUse{30}}},
        {"the stranger waiting at its cap does not hold up the realms behind it",
         {.capacity = 100, .stranger_cap = 10},
         {Take{kStranger, 8, kQuick, true}, Take{"R", 20, kQuick, true}, Take{"S", 72, kQuick, true},
          Queue{"s", kStranger, 5}, Queue{"r", "R", 5}, Give{"S", 10}, Serve{{"r"}}, Give{kStranger, 8},
          Serve{{"s"}}}},
        {"a claim larger than the whole resource runs once nothing is held, and alone",
         {.capacity = 100},
         {Take{"A", 10, kQuick, true}, Queue{"big", "B", 250}, Queue{"small", "C", 1}, Serve{{}},
          Give{"A", 10}, Serve{{"big"}}, Give{"B", 250}, Serve{{"small"}}}},
        {"a lasting claim beyond all lasting work may hold waits until nothing is held",
         {.capacity = 4, .reserve = 1},
         {Take{"A", 1, kQuick, true}, Queue{"whole", "B", 4, kLasting}, Serve{{}}, Give{"A", 1},
          Serve{{"whole"}}, InUse{4}}},
        {"nothing is granted past its deadline, and a late claim holds nobody up",
         {.capacity = 1},
         {Take{"A", 1, kQuick, true}, Queue{"late", "B", 1, kQuick, 50ms}, Queue{"on", "C", 1, kQuick, 10s},
          Advance{100ms}, Give{"A", 1}, Serve{{"on"}, {"late"}}}},
        {"a claim taken out of the queue is not served",
         {.capacity = 1},
         {Take{"A", 1, kQuick, true}, Queue{"x", "B", 1}, Queue{"y", "C", 1}, Cancel{"x"}, Give{"A", 1},
          Serve{{"y"}}}},
        {"giving back more than is held leaves nothing held and nothing wrapped round",
         {.capacity = 100},
         {Take{"A", 30, kQuick, true}, Give{"A", 1000}, Give{"nobody", 5}, InUse{0},
          Take{"B", 100, kQuick, true}}},
    };
    return all;
}

TEST(FairShare, ServesClaimsByTheRule) {
    for (const Scenario& s : scenarios()) {
        SCOPED_TRACE(s.name);
        Player player(s);
        for (std::size_t i = 0; i < s.steps.size(); ++i) player.play(s.steps[i], i);
    }
}

// Units taken without asking (a log line outside any request) count like any others: claims
// wait for them, and they may pass the capacity.
TEST(FairShare, UnitsAddedWithoutAskingCountAndClaimsWaitForThem) {
    FairShare share({.capacity = 10});
    share.add("A", 15);
    EXPECT_EQ(share.in_use(), 15u);
    EXPECT_FALSE(share.try_take({"B", 1, kQuick, Clock::time_point::max()}));
    const auto ticket = share.enqueue({"B", 1, kQuick, Clock::time_point::max()});
    share.give_back("A", 5);
    EXPECT_TRUE(share.grant().granted.empty());
    share.give_back("A", 1);
    EXPECT_EQ(share.grant().granted, std::vector<FairShare::Ticket>{ticket});
    EXPECT_EQ(share.held("B"), 1u);
    EXPECT_FALSE(share.waits("B"));
}

}  // namespace
}  // namespace brimvale::util
