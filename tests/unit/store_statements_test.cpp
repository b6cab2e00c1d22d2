// The statements whose text is built from the request: exact texts and parameter order.

#include <gtest/gtest.h>

#include "store/sqlstore/statements.hpp"

namespace brimvale::store::sqlstore {
namespace {

TEST(Statements, ListWatchlistForms) {
    EXPECT_EQ(listWatchlistsStatement(false, false), R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1))");
    EXPECT_EQ(listWatchlistsStatement(true, false),
              R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1) AND (watchlist_type_id = $2))");
    EXPECT_EQ(listWatchlistsStatement(false, true),
              R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1) AND (updated_at > $2))");
    EXPECT_EQ(
        listWatchlistsStatement(true, true),
        R"(SELECT * FROM "watchlist"  WHERE (realm_id = $1) AND (watchlist_type_id = $2) AND (updated_at > $3))");
}

TEST(Statements, EntriesOfWatchlists) {
    EXPECT_EQ(entriesOfWatchlistsStatement(1),
              R"(SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ($1)))");
    EXPECT_EQ(entriesOfWatchlistsStatement(3),
              R"(SELECT * FROM "watchlist_entries"  WHERE ("watchlist_id" IN ($1,$2,$3)))");
}

TEST(Statements, UpdateWatchlistWritesNonEmptyColumnsInByteOrder) {
    models::Watchlist wl;
    wl.Id = "w1";
    wl.RealmId = "r1";
    wl.TypeId = 4;
    wl.Name = "n";
    wl.Description = "d";
    wl.Threshold = 0.7f;
    wl.Action = "a";
    wl.TTLDays = 30;
    pg::Params params;
    EXPECT_EQ(
        updateWatchlistStatement(wl, params),
        R"(UPDATE "watchlist" SET "action" = $1, "description" = $2, "name" = $3, "realm_id" = $4, "threshold" = $5, "ttl_days" = $6, "watchlist_id" = $7, "watchlist_type_id" = $8  WHERE (realm_id = $9 AND watchlist_id = $10))");
    ASSERT_EQ(params.size(), 10u);
    // The record's texts go from where they are (a description may be megabytes long).
    EXPECT_EQ(params.values()[1], wl.Description.c_str());
    EXPECT_STREQ(params.values()[4], "0.699999988079071");
    EXPECT_STREQ(params.values()[8], "r1");
    EXPECT_STREQ(params.values()[9], "w1");

    // Only a name: the handler's realm and id always come along; protection when stored non-zero.
    models::Watchlist only;
    only.Id = "w1";
    only.RealmId = "r1";
    only.Name = "n";
    only.Protected = 1;
    only.UpdatedAt = util::Time::from_unix(1700000000);
    pg::Params p2;
    EXPECT_EQ(
        updateWatchlistStatement(only, p2),
        R"(UPDATE "watchlist" SET "name" = $1, "protected" = $2, "realm_id" = $3, "updated_at" = $4, "watchlist_id" = $5  WHERE (realm_id = $6 AND watchlist_id = $7))");
    EXPECT_STREQ(p2.values()[3], "2023-11-14 22:13:20");
}

TEST(Statements, UpdateEntryWritesSetFields) {
    models::WatchlistEntry e;
    e.Id = "e1";
    e.WatchlistId = "w1";
    e.Entry = std::vector<std::string>{};
    pg::Params params;
    EXPECT_EQ(
        updateEntryStatement(e, params),
        R"(UPDATE "watchlist_entries" SET "entry" = $1, "watchlist_entry_id" = $2, "watchlist_id" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))");
    EXPECT_STREQ(params.values()[0], "{}");

    e.Description = "d";
    e.Entry = std::vector<std::string>{"abc"};
    e.ExpireDate = util::Time::from_unix(0);
    e.UpdatedAt = util::Time::from_unix(1);
    pg::Params all;
    EXPECT_EQ(
        updateEntryStatement(e, all),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = $2, "expire_date" = $3, "updated_at" = $4, "watchlist_entry_id" = $5, "watchlist_id" = $6  WHERE (watchlist_id = $7 AND watchlist_entry_id = $8))");
    EXPECT_STREQ(all.values()[1], R"({"\\x616263"})");
    EXPECT_STREQ(all.values()[2], "1970-01-01 00:00:00");
}

// Positions count from 1, and each one that survives gives its own slice: 3 images without number
// 2 leave entry[1:1]||entry[3:3]. An empty delete list gives an empty expression, while deleting
// everything gives entry[0:0], an empty slice. Positions out of range delete nothing, so {8} lists
// all three slices.
TEST(Statements, KeptImagesExpression) {
    struct Case {
        std::int64_t qty;
        std::vector<std::int64_t> del;
        const char* expr;
    } cases[] = {
        {3, {}, ""},
        {3, {1, 3}, "entry[2:2]"},
        {3, {2, 3}, "entry[1:1]"},
        {3, {2}, "entry[1:1]||entry[3:3]"},
        {3, {8}, "entry[1:1]||entry[2:2]||entry[3:3]"},
        {3, {1, 2, 3}, "entry[0:0]"},
        {3, {2, 2, -1, 0}, "entry[1:1]||entry[3:3]"},
        {0, {1}, "entry[0:0]"},
    };
    for (const auto& k : cases) EXPECT_EQ(keptImagesExpression(k.qty, k.del), k.expr) << k.qty;
}

TEST(Statements, KeptImagesCountAndLongLists) {
    EXPECT_EQ(keptImages(3, {}).count, 3);
    // Of these only 2 lies within 1 to 3, and its repeat counts once, so 3 - 1 = 2 images stay.
    EXPECT_EQ(keptImages(3, {2, 2, -1, 0, 9}).count, 2);
    EXPECT_EQ(keptImages(0, {1}).count, 0);
    // Linear in images plus delete items: 20 million repeats over 999 images take no time to speak
    // of (once they took seconds of a worker).
    const std::vector<std::int64_t> repeats(20'000'000, 1);
    const KeptImages kept = keptImages(999, repeats);
    EXPECT_EQ(kept.count, 998);
    EXPECT_TRUE(kept.expression.starts_with("entry[2:2]||entry[3:3]||"));
    EXPECT_TRUE(kept.expression.ends_with("||entry[999:999]"));
}

TEST(Statements, UpdateExForms) {
    EXPECT_EQ(
        updateExStatement("entry[1:1]", true),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]|| $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))");
    EXPECT_EQ(
        updateExStatement("", true),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry || $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))");
    EXPECT_EQ(
        updateExStatement("entry[1:1]||entry[3:3]", false),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[1:1]||entry[3:3], "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))");
    EXPECT_EQ(
        updateExStatement("", false),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "expire_date" = $2  WHERE (watchlist_id = $3 AND watchlist_entry_id = $4))");
    EXPECT_EQ(
        updateExStatement("entry[0:0]", true),
        R"(UPDATE "watchlist_entries" SET "description" = $1, "entry" = entry[0:0]|| $2, "expire_date" = $3  WHERE (watchlist_id = $4 AND watchlist_entry_id = $5))");
}

}  // namespace
}  // namespace brimvale::store::sqlstore
