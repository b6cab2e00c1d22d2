/*
 * Fixes the exact text that models::format_plus_v gives for watchlists, entries and miss actions.
 * Most checks fill a record by hand and compare the whole string, so member order, spacing and the
 * look of unset members are part of the contract. Times go in as Unix seconds, nanoseconds and an
 * offset in seconds, and come out as wall-clock time at that offset.
 */
#include <gtest/gtest.h>

// GCC 12 reports a false overlap in inlined std::string assignments from literals (its bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

#include <limits>
#include <string>

#include "models/json.hpp"

namespace models = brimvale::models;
using brimvale::util::Time;

namespace {

constexpr std::int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z

TEST(ModelsPlusV, Watchlist) {
    models::Watchlist wl;
    wl.Id = "abc";
    wl.TypeId = 1;
    wl.RealmId = "r";
    wl.Name = "n";
    wl.Description = "d";
    wl.Threshold = 0.5f;
    wl.Action = "a";
    wl.TTLDays = -1;
    EXPECT_EQ(models::format_plus_v(wl),
              "{Id:abc TypeId:1 RealmId:r Name:n Description:d Threshold:0.5 Action:a "
              "UpdatedAt:0001-01-01 00:00:00 +0000 UTC Protected:0 TTLDays:-1 Entries:[]}");

    models::WatchlistEntry e;
    e.Id = "e";
    e.WatchlistId = "abc";
    e.Entry = std::vector<std::string>{"ab", ""};
    e.SubentryQty = 2;
    e.ExpireDate = Time{kMay1, 500000000, 0};
    // The second entry is left at its defaults: an absent ExpireDate prints as <nil>, while a zero
    // UpdatedAt prints as year 1. Byte strings print as decimal byte values, so "ab" becomes [97
    // 98].
    wl.Entries = std::vector<models::WatchlistEntry>{e, models::WatchlistEntry{}};
    wl.UpdatedAt = Time{kMay1, 0, 0};
    EXPECT_EQ(models::format_plus_v(wl),
              "{Id:abc TypeId:1 RealmId:r Name:n Description:d Threshold:0.5 Action:a "
              "UpdatedAt:2024-05-01 08:00:00 +0000 UTC Protected:0 TTLDays:-1 Entries:["
              "{Id:e WatchlistId:abc Description: Entry:[[97 98] []] SubentryQty:2 "
              "ExpireDate:2024-05-01 08:00:00.5 +0000 UTC UpdatedAt:0001-01-01 00:00:00 +0000 UTC} "
              "{Id: WatchlistId: Description: Entry:[] SubentryQty:0 ExpireDate:<nil> "
              "UpdatedAt:0001-01-01 00:00:00 +0000 UTC}]}");
}

TEST(ModelsPlusV, ThresholdNumbers) {
    struct Case {
        float v;
        const char* want;
    };
    // The cases straddle both switches to exponent form: 0.0001 stays plain but 0.00001 does not,
    // and 123456 stays plain but 1234567 does not. Exponents have at least two digits.
    const Case cases[] = {
        {0, "0"},
        {0.7f, "0.7"},
        {-0.2f, "-0.2"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {1e-7f, "1e-07"},
        {123456, "123456"},
        {1234567, "1.234567e+06"},
        {1e21f, "1e+21"},
        {std::numeric_limits<float>::quiet_NaN(), "NaN"},
        {std::numeric_limits<float>::infinity(), "+Inf"},
        {-std::numeric_limits<float>::infinity(), "-Inf"},
    };
    for (const auto& c : cases) {
        models::Watchlist wl;
        wl.Threshold = c.v;
        const std::string s = models::format_plus_v(wl);
        // The neighbouring names are part of the search text, so "0" cannot match the start of
        // "0.7".
        std::string want = " Threshold:";
        want += c.want;
        want += " Action:";
        EXPECT_NE(s.find(want), std::string::npos) << s;
    }
}

TEST(ModelsPlusV, EntryAndMissAction) {
    models::WatchlistEntry e;
    e.Id = "e1";
    e.Description = "two words";
    // With an offset of 7200 seconds, 08:00 UTC shows as 10:00, and the offset is printed twice
    // because it also stands in the zone name's place.
    e.ExpireDate = Time{kMay1, 0, 7200};
    EXPECT_EQ(models::format_plus_v(e),
              "{Id:e1 WatchlistId: Description:two words Entry:[] SubentryQty:0 "
              "ExpireDate:2024-05-01 10:00:00 +0200 +0200 UpdatedAt:0001-01-01 00:00:00 +0000 UTC}");

    models::MissAction m{"r1", 2, "notify", Time{}};
    // A miss action prints with a leading &, unlike the other two records.
    EXPECT_EQ(models::format_plus_v(m),
              "&{RealmId:r1 TypeId:2 Action:notify UpdatedAt:0001-01-01 00:00:00 +0000 UTC}");
}

}  // namespace
