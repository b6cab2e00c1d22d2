/*
 * Checks the JSON form of the models in both directions: write_json puts a record into a string
 * through a Writer, and read_json fills a record from a request body. Writing is compared as whole
 * strings, which fixes member order, escaping and which unset members are left out. Reading is
 * judged by the filled members or by the exact error message. Validation is a separate step after
 * a successful read, and some tests write a record again to show what the read left in it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "models/json.hpp"

namespace models = brimvale::models;
namespace json = brimvale::util::json;
using brimvale::util::Time;

namespace {

constexpr std::int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z

// Returns whatever text was produced even if the writer failed. A caller that cares must pass
// failed, because the string alone does not tell.
template <class T>
std::string write(const T& v, bool* failed = nullptr) {
    std::string out;
    json::Writer w(out);
    models::write_json(w, v);
    if (failed) *failed = w.failed();
    return out;
}

models::WatchlistEntry sample_entry() {
    models::WatchlistEntry e;
    e.Id = "e1";
    e.WatchlistId = "w1";
    e.Description = "front & side";
    // The second element needs its explicit length, since a literal that starts with a NUL would
    // otherwise give an empty string. In base64 the two elements become "YWI=" and "AP8=".
    e.Entry = std::vector<std::string>{"ab", std::string("\x00\xff", 2)};
    e.SubentryQty = 2;
    e.ExpireDate = Time{kMay1, 0, 0};
    // Set on purpose: the expected texts have no such member, which shows that a filled UpdatedAt
    // is not written either.
    e.UpdatedAt = Time{kMay1, 0, 0};
    return e;
}

TEST(ModelsWrite, Watchlist) {
    // An absent entries list is written as null, while the other unset members are left out.
    models::Watchlist empty;
    EXPECT_EQ(write(empty), R"({"entries":null})");

    models::Watchlist wl;
    wl.Id = "w1";
    wl.TypeId = 2;
    wl.RealmId = "r1";
    wl.Name = "<VIP>";
    wl.Description = "d";
    wl.Threshold = 0.7f;
    wl.Action = "alert";
    wl.UpdatedAt = Time{kMay1, 0, 0};
    wl.Protected = 1;
    wl.TTLDays = -1;
    // A list that is present but empty gives [] instead of null.
    wl.Entries = std::vector<models::WatchlistEntry>{};
    EXPECT_EQ(write(wl),
              R"({"watchlist_id":"w1","watchlist_type_id":2,"realm_id":"r1","name":"\u003cVIP\u003e",)"
              R"("description":"d","threshold":0.7,"action":"alert","protected":1,"ttl_days":-1,)"
              R"("entries":[]})");

    wl.Entries->push_back(sample_entry());
    // An entry with nothing set becomes {}, so its absent list and time leave no trace, unlike the
    // watchlist's own entries.
    wl.Entries->push_back(models::WatchlistEntry{});
    // The exponent is written without a leading zero, 1e-7, where format_plus_v gives 1e-07.
    wl.Threshold = 1e-7f;
    EXPECT_EQ(write(wl),
              R"({"watchlist_id":"w1","watchlist_type_id":2,"realm_id":"r1","name":"\u003cVIP\u003e",)"
              R"("description":"d","threshold":1e-7,"action":"alert","protected":1,"ttl_days":-1,)"
              R"("entries":[{"watchlist_entry_id":"e1","watchlist_id":"w1",)"
              R"("description":"front \u0026 side","entry":["YWI=","AP8="],"subentry_qty":2,)"
              R"("expire_date":"2024-05-01T08:00:00Z"},{}]})");
}

TEST(ModelsWrite, EntryOmissions) {
    models::WatchlistEntry e;
    e.Entry = std::vector<std::string>{};  // present but empty: omitted like an absent list
    EXPECT_EQ(write(e), "{}");

    // One empty element makes the list non-empty, so it is written, and the base64 of no bytes is
    // "".
    e.Entry = std::vector<std::string>{""};
    e.ExpireDate = Time{};  // a present zero time is still written
    EXPECT_EQ(write(e), R"({"entry":[""],"expire_date":"0001-01-01T00:00:00Z"})");

    e.Entry.reset();
    // 08:00 UTC plus 7200 seconds is written as 10:00 with +02:00, and 250000000 nanoseconds as
    // .25 with the trailing zeros dropped.
    e.ExpireDate = Time{kMay1, 250000000, 7200};  // a request-given time keeps its offset
    EXPECT_EQ(write(e), R"({"expire_date":"2024-05-01T10:00:00.25+02:00"})");
}

TEST(ModelsWrite, UnencodableValuesFailTheWriter) {
    models::Watchlist wl;
    // JSON has no number for NaN, so the writer reports failure.
    wl.Threshold = std::numeric_limits<float>::quiet_NaN();
    bool failed = false;
    write(wl, &failed);
    EXPECT_TRUE(failed);

    models::WatchlistEntry e;
    // This is the first second past 9999, the last year that fits the four digits of an RFC 3339
    // time.
    e.ExpireDate = Time{253402300800, 0, 0};  // year 10000
    failed = false;
    write(e, &failed);
    EXPECT_TRUE(failed);
}

TEST(ModelsWrite, TypeAndMissAction) {
    // The empty third member leaves no key behind.
    models::WatchlistType t{3, "faces", "", "image/png"};
    EXPECT_EQ(write(t), R"({"watchlist_type_id":3,"name":"faces","entries_mime_type":"image/png"})");
    EXPECT_EQ(write(models::WatchlistType{}), "{}");

    models::MissAction m{"r1", 2, "notify", Time{kMay1, 0, 0}};
    EXPECT_EQ(write(m), R"({"realm_id":"r1","watchlist_type_id":2,"action":"notify"})");
    EXPECT_EQ(write(models::MissAction{}), "{}");
}

TEST(ModelsRead, WatchlistAllMembers) {
    models::Watchlist wl;
    // One body covers several reading rules. Keys match regardless of case (Watchlist_Id), text
    // after the closing brace is ignored, both spellings of the update time are passed over, and a
    // null inside entry becomes an empty string.
    auto st = models::read_json(
        R"({"Watchlist_Id":"w9","watchlist_type_id":4,"realm_id":"other","name":"n","description":"d",)"
        R"("threshold":0.7,"action":"a","protected":1,"ttl_days":-3,"updated_at":"2024-05-01T08:00:00Z",)"
        R"("UpdatedAt":"2024-05-01T08:00:00Z","entries":[{"watchlist_entry_id":"e","entry":["YWI=",null],)"
        R"("subentry_qty":2,"expire_date":"2024-05-01T10:00:00+02:00"}]} trailing)",
        wl);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(wl.Id, "w9");
    EXPECT_EQ(wl.TypeId, 4);
    EXPECT_EQ(wl.RealmId, "other");
    EXPECT_EQ(wl.Threshold, 0.7f);
    EXPECT_EQ(wl.Protected, 1);
    EXPECT_EQ(wl.TTLDays, -3);
    EXPECT_TRUE(wl.UpdatedAt.is_zero());  // never filled from a request
    ASSERT_TRUE(wl.Entries);
    ASSERT_EQ(wl.Entries->size(), 1u);
    const auto& e = (*wl.Entries)[0];
    EXPECT_EQ(e.Entry, (std::vector<std::string>{"ab", ""}));
    EXPECT_EQ(e.SubentryQty, 2);
    ASSERT_TRUE(e.ExpireDate);
    // 10:00 at +02:00 is the same instant as 08:00 UTC; the offset is kept beside the seconds, not
    // added to them.
    EXPECT_EQ(e.ExpireDate->unix_sec, kMay1);
    EXPECT_TRUE(e.UpdatedAt.is_zero());
    // The offset a request gave comes back when the record is written.
    EXPECT_NE(write(wl).find(R"("expire_date":"2024-05-01T10:00:00+02:00")"), std::string::npos);
}

TEST(ModelsRead, WatchlistEmptyAndNullBodies) {
    // The same record is read into three times. A null body and null members leave it unset, and
    // the empty array then makes the list present.
    models::Watchlist wl;
    ASSERT_TRUE(models::read_json("null", wl));
    EXPECT_EQ(write(wl), R"({"entries":null})");
    ASSERT_TRUE(models::read_json(R"({"name":null,"entries":null,"threshold":null})", wl));
    EXPECT_EQ(write(wl), R"({"entries":null})");
    ASSERT_TRUE(models::read_json(R"({"entries":[]})", wl));
    EXPECT_EQ(write(wl), R"({"entries":[]})");
}

TEST(ModelsRead, WatchlistFailures) {
    struct Case {
        std::string_view body;
        std::string_view message;
    };
    // The messages name nested members by a dotted path without an array index, and quote a number
    // just as the body spelled it. 3.5e38 is beyond the largest float, about 3.4e38;
    // 9223372036854775808 is one more than an int64 holds; 1.0 is refused for an integer although
    // its value is whole. In "Y!==" the first bad character stands at offset 1, counted from zero.
    const Case cases[] = {
        {"", "EOF"},
        {"[]", "json: cannot decode array into value of type Watchlist"},
        {R"({"threshold":"0.7"})", R"(json: cannot decode string into field "threshold" of type float32)"},
        {R"({"threshold":3.5e38})",
         R"(json: cannot decode number 3.5e38 into field "threshold" of type float32)"},
        {R"({"ttl_days":"30"})", R"(json: cannot decode string into field "ttl_days" of type int64)"},
        {R"({"protected":1.0})", R"(json: cannot decode number 1.0 into field "protected" of type int64)"},
        {R"({"watchlist_type_id":9223372036854775808})",
         R"(json: cannot decode number 9223372036854775808 into field "watchlist_type_id" of type int64)"},
        {R"({"name":["x"]})", R"(json: cannot decode array into field "name" of type string)"},
        {R"({"entries":{}})", R"(json: cannot decode object into field "entries" of type array)"},
        {R"({"entries":[{"entry":"YWI="}]})",
         R"(json: cannot decode string into field "entries.entry" of type [][]byte)"},
        {R"({"entries":[{"entry":["Y!=="]}]})",
         R"(json: field "entries.entry": illegal base64 data at input byte 1)"},
        {R"({"entries":[{"expire_date":1714550400}]})",
         R"(json: cannot decode number 1714550400 into field "entries.expire_date" of type time)"},
        {R"({"entries":[{"expire_date":"2024-05-01"}]})",
         R"(json: field "entries.expire_date": cannot parse "2024-05-01" as an RFC 3339 time)"},
    };
    for (const auto& c : cases) {
        // A fresh record for each body keeps members filled before a failure out of the next case.
        models::Watchlist wl;
        auto st = models::read_json(c.body, wl);
        ASSERT_FALSE(st) << c.body;
        EXPECT_EQ(st.error().message(), c.message);
    }
}

TEST(ModelsRead, MissActionAndRequiredAction) {
    models::MissAction m;
    // The update time "x" is no valid time, yet the read succeeds, so that member is skipped
    // without being parsed.
    ASSERT_TRUE(
        models::read_json(R"({"REALM_ID":"r","watchlist_type_id":3,"action":"notify","updated_at":"x"})", m));
    EXPECT_EQ(m.RealmId, "r");
    EXPECT_EQ(m.TypeId, 3);
    EXPECT_EQ(m.Action, "notify");
    EXPECT_TRUE(m.UpdatedAt.is_zero());
    EXPECT_TRUE(models::validate(m));

    const char* kRequired =
        "Key: 'MissAction.Action' Error:Field validation for 'Action' failed on the 'required' tag";
    // Four ways to end up with an empty Action. Reading accepts them all, so a caller that skips
    // validate would let a miss action without an action through.
    for (std::string_view body : {"{}", R"({"action":""})", R"({"action":null})", "null"}) {
        models::MissAction empty;
        ASSERT_TRUE(models::read_json(body, empty)) << body;
        auto st = models::validate(empty);
        ASSERT_FALSE(st) << body;
        EXPECT_EQ(st.error().message(), kRequired);
    }

    // A value of the wrong type already fails in the read, before validation has a say.
    models::MissAction bad;
    auto st = models::read_json(R"({"action":5})", bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(json: cannot decode number 5 into field "action" of type string)");
}

}  // namespace
