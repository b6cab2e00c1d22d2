/*
 * Pins the conversions between the watchlist records in models and the adapters that the service
 * reads and writes as JSON. Model() turns an adapter into a record, the From functions fill an
 * adapter from a record, and read_json and write_json go between adapter and text. Most cases sit
 * where the two shapes differ: threshold and TTL are text in the adapter but numbers in the
 * record, times are Unix seconds instead of Time values, and an entry's images appear as links.
 * Absent, empty and zero values are kept apart with care, since they lead to different JSON.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "models/json.hpp"
#include "service/adapter.hpp"

// GCC 12 reports a false overlap in inlined std::string assignments from literals (its bug 105651).
#pragma GCC diagnostic ignored "-Wrestrict"

namespace models = brimvale::models;
namespace service = brimvale::service;
namespace json = brimvale::util::json;
using brimvale::util::Time;

namespace {

constexpr std::int64_t kMay1 = 1714550400;  // 2024-05-01T08:00:00Z
// 0001-01-01T00:00:00Z in Unix seconds, which is what a default Time turns into when an adapter is
// filled. WatchlistAdapter::Model() maps it back to the zero time.
constexpr std::int64_t kUnset = -62135596800;

// Renders an adapter through the service overloads. A writer error fails the calling test, but the
// text is still returned so the comparison shows how far it got.
template <class T>
std::string write(const T& v) {
    std::string out;
    json::Writer w(out);
    service::write_json(w, v);
    EXPECT_FALSE(w.failed());
    return out;
}

// Uses the record's own JSON form, in which entry contents are base64 and dates are ISO text; the
// adapter form has plain text and seconds.
std::string write_record(const models::WatchlistEntry& e) {
    std::string out;
    json::Writer w(out);
    models::write_json(w, e);
    return out;
}

// ---- WatchlistAdapter ---------------------------------------------------------------------------

TEST(WatchlistAdapterModel, ThresholdText) {
    struct Case {
        const char* text;
        float want;
    };
    // The whole text has to be a number: a blank on either side, a decimal comma or a second sign
    // gives 0, not an error. 1e39 exceeds the largest float, about 3.4e38, and also gives 0 rather
    // than infinity, as do the spelled-out NaN and infinities.
    const Case cases[] = {
        {"0.7", 0.7f},    {"0.700000", 0.7f}, {"-0.2", -0.2f}, {"+0.5", 0.5f}, {"5", 5.0f},
        {".5", 0.5f},     {"1e-3", 0.001f},   {"", 0},         {"abc", 0},     {" 0.5", 0},
        {"0.5 ", 0},      {"0,5", 0},         {"1e39", 0},     {"NaN", 0},     {"inf", 0},
        {"-Infinity", 0}, {"+-1", 0},         {"--1", 0},
    };
    for (const auto& c : cases) {
        service::WatchlistAdapter a;
        a.Threshold = c.text;
        EXPECT_EQ(a.Model().Threshold, c.want) << '"' << c.text << '"';
    }
}

TEST(WatchlistAdapterModel, TtlDaysText) {
    struct Case {
        const char* text;
        std::int64_t want;
    };
    // Leading zeros do not mean octal, so "007" is 7. Negative numbers become 0. The largest int64
    // is kept, while one more does not fit and gives 0 instead of being capped at the maximum.
    const Case cases[] = {
        {"30", 30},
        {"+30", 30},
        {"007", 7},
        {"0", 0},
        {"-1", 0},
        {"-30", 0},
        {"", 0},
        {"abc", 0},
        {"30x", 0},
        {" 30", 0},
        {"3.0", 0},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", 0},
    };
    for (const auto& c : cases) {
        service::WatchlistAdapter a;
        a.TTLDays = c.text;
        EXPECT_EQ(a.Model().TTLDays, c.want) << '"' << c.text << '"';
    }
}

TEST(WatchlistAdapterModel, CopiesAndTimes) {
    service::WatchlistAdapter a;
    a.Id = "w1";
    a.TypeId = 3;
    a.RealmId = "r1";
    a.Name = "n";
    a.Description = "d";
    a.Action = "act";
    a.Protected = 1;
    a.Entries = std::vector<models::WatchlistEntry>{models::WatchlistEntry{}};
    a.UpdatedAt = 100;
    models::Watchlist wl = a.Model();
    EXPECT_EQ(wl.Id, "w1");
    EXPECT_EQ(wl.TypeId, 3);
    EXPECT_EQ(wl.RealmId, "r1");
    EXPECT_EQ(wl.Name, "n");
    EXPECT_EQ(wl.Description, "d");
    EXPECT_EQ(wl.Action, "act");
    EXPECT_EQ(wl.Protected, 1);
    ASSERT_TRUE(wl.Entries);
    EXPECT_EQ(wl.Entries->size(), 1u);
    EXPECT_EQ(wl.UpdatedAt, Time::from_unix(100));

    // All three stand for "no time": 0 is what a fresh adapter holds, and kUnset is what
    // FromWatchlist writes for a record without a time. An update at exactly 1970-01-01T00:00:00Z
    // therefore cannot pass through Model().
    for (std::int64_t secs : {std::int64_t{0}, std::int64_t{-1}, kUnset}) {
        a.UpdatedAt = secs;
        EXPECT_TRUE(a.Model().UpdatedAt.is_zero()) << secs;
    }
    // An absent list has to stay absent and not turn into an empty one; the JSON tells them apart
    // as null and [].
    a.Entries.reset();
    EXPECT_FALSE(a.Model().Entries);
}

TEST(WatchlistAdapterFrom, FillsTextsAndTimes) {
    models::Watchlist wl;
    service::WatchlistAdapter a;
    // The adapter's own address comes back, which allows the chained form
    // a.FromWatchlist(wl)->Threshold used below.
    EXPECT_EQ(a.FromWatchlist(wl), &a);
    EXPECT_EQ(a.Threshold, "0.000000");
    EXPECT_EQ(a.TTLDays, "0");
    EXPECT_EQ(a.UpdatedAt, kUnset);
    // "0.000000" and "0" are non-empty texts, so they are written even for an empty record. A
    // fresh adapter, whose texts are empty, leaves both fields out.
    EXPECT_EQ(write(a),
              R"({"threshold":"0.000000","updated_at":-62135596800,"ttl_days":"0","entries":null})");

    struct Case {
        float threshold;
        const char* want;
    };
    // Six decimals are taken from the exact binary value of the float. The float nearest to
    // 999.9999 is about 999.99987793, which gives "999.999878".
    const Case cases[] = {
        {0.7f, "0.700000"},        {0.5f, "0.500000"},
        {-0.2f, "-0.200000"},      {0.0078125f, "0.007812"},  // an exact tie rounds to even
        {999.9999f, "999.999878"}, {std::numeric_limits<float>::quiet_NaN(), "NaN"},
    };
    for (const auto& c : cases) {
        wl.Threshold = c.threshold;
        EXPECT_EQ(a.FromWatchlist(wl)->Threshold, c.want);
    }

    // Not symmetric with Model(): a negative TTL is written out as it is, but reading "-1" back
    // gives 0.
    wl.TTLDays = -1;
    // The last member, 7200, does not shift the result: the first one is already the Unix second.
    wl.UpdatedAt = Time{kMay1, 999999999, 7200};
    a.FromWatchlist(wl);
    EXPECT_EQ(a.TTLDays, "-1");
    EXPECT_EQ(a.UpdatedAt, kMay1);  // the fraction is dropped
    // Seconds -2 plus half a second is the instant -1.5. Cutting toward zero would give -1; the
    // expected answer is the stored second, -2.
    wl.UpdatedAt = Time{-2, 500000000, 0};
    EXPECT_EQ(a.FromWatchlist(wl)->UpdatedAt, -2);  // rounded down, also before 1970
}

TEST(WatchlistAdapterFrom, RoundTripOfThreshold) {
    models::Watchlist wl;
    wl.Threshold = 0.7f;
    service::WatchlistAdapter a;
    a.FromWatchlist(wl);
    EXPECT_EQ(a.Threshold, "0.700000");
    // Six decimals are enough for 0.7f to come back as the same float. That does not hold for
    // every value: 0.0078125 becomes "0.007812", which is a different number.
    EXPECT_EQ(a.Model().Threshold, 0.7f);
}

TEST(WatchlistAdapterJson, WritesInFieldOrderWithOmissions) {
    // updated_at and entries are written even when unset; the other fields disappear when empty or
    // zero.
    EXPECT_EQ(write(service::WatchlistAdapter{}), R"({"updated_at":0,"entries":null})");

    models::Watchlist wl;
    wl.Id = "w1";
    wl.TypeId = 2;
    // Set so that a leak would show: neither RealmId nor Protected, set further down, has a place
    // in the expected JSON.
    wl.RealmId = "realm-never-written";
    wl.Name = "a&b";
    wl.Description = "d";
    wl.Threshold = 0.7f;
    wl.Action = "act";
    wl.UpdatedAt = Time{kMay1, 0, 0};
    wl.Protected = 1;
    wl.TTLDays = 30;
    models::WatchlistEntry e;
    e.Id = "e1";
    e.Entry = std::vector<std::string>{"ab"};
    e.ExpireDate = Time{kMay1, 0, 0};
    wl.Entries = std::vector<models::WatchlistEntry>{e};
    service::WatchlistAdapter a;
    a.FromWatchlist(wl);
    EXPECT_EQ(write(a), R"({"watchlist_id":"w1","watchlist_type_id":2,"name":"a\u0026b","description":"d",)"
                        R"("threshold":"0.700000","action":"act","updated_at":1714550400,"ttl_days":"30",)"
                        R"("entries":[{"watchlist_entry_id":"e1","entry":["YWI="],)"
                        R"("expire_date":"2024-05-01T08:00:00Z"}]})");
    wl.Entries = std::vector<models::WatchlistEntry>{};
    EXPECT_NE(write(*a.FromWatchlist(wl)).find(R"("entries":[])"), std::string::npos);
}

TEST(WatchlistAdapterJson, ReadsTextsAndSeconds) {
    service::WatchlistAdapter a;
    // Field names match without regard to case, as WATCHLIST_ID shows. The realm and the protected
    // flag are skipped under either spelling, so a request body cannot set them.
    auto st = service::read_json(R"({"WATCHLIST_ID":"w","watchlist_type_id":2,"name":"n","threshold":"0.7",)"
                                 R"("ttl_days":"30","updated_at":1714550400,"realm_id":"r","protected":1,)"
                                 R"("RealmId":"r","Protected":1,"entries":[{"entry":["YWI="]}]})",
                                 a);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(a.Id, "w");
    EXPECT_EQ(a.TypeId, 2);
    EXPECT_EQ(a.Threshold, "0.7");
    EXPECT_EQ(a.TTLDays, "30");
    EXPECT_EQ(a.UpdatedAt, kMay1);
    EXPECT_EQ(a.RealmId, "");
    EXPECT_EQ(a.Protected, 0);
    ASSERT_TRUE(a.Entries);
    EXPECT_EQ((*a.Entries)[0].Entry, std::vector<std::string>{"ab"});

    // A bare null is accepted as a body and leaves the entries absent.
    service::WatchlistAdapter empty;
    ASSERT_TRUE(service::read_json("null", empty));
    EXPECT_FALSE(empty.Entries);

    struct Case {
        std::string_view body;
        std::string_view message;
    };
    // Types are not converted into each other: a number is refused where text is expected, and
    // text where a number is. The messages are compared word for word, and a nested field is named
    // by its path without a list index, as in "entries.entry".
    const Case failures[] = {
        {"", "EOF"},
        {R"({"threshold":0.7})", R"(json: cannot decode number 0.7 into field "threshold" of type string)"},
        {R"({"ttl_days":30})", R"(json: cannot decode number 30 into field "ttl_days" of type string)"},
        {R"({"updated_at":"1714550400"})",
         R"(json: cannot decode string into field "updated_at" of type int64)"},
        {R"({"entries":[{"entry":"YWI="}]})",
         R"(json: cannot decode string into field "entries.entry" of type [][]byte)"},
        {"[]", "json: cannot decode array into value of type WatchlistAdapter"},
    };
    for (const auto& c : failures) {
        service::WatchlistAdapter x;
        auto r = service::read_json(c.body, x);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// ---- WatchlistEntryAdapter ----------------------------------------------------------------------

TEST(EntryAdapterModel, EntryTextAndTimes) {
    service::WatchlistEntryAdapter a;
    a.Id = "e1";
    a.WatchlistId = "w1";
    a.Description = "d";
    // The adapter holds one text where the record holds a list, so Model() wraps it into a list of
    // one.
    a.Entry = "hello";
    // Links exist for output only; Model() drops them and leaves SubentryQty at 0.
    a.Links = {"/ignored"};
    // Here -1 is a real date, unlike in UpdatedAt, where it means "no time". For ExpireDate it is
    // 0 that means "no date", as the bare adapter below shows.
    a.ExpireDate = -1;
    a.UpdatedAt = 5;
    models::WatchlistEntry e = a.Model();
    EXPECT_EQ(e.Id, "e1");
    EXPECT_EQ(e.WatchlistId, "w1");
    EXPECT_EQ(e.Description, "d");
    ASSERT_TRUE(e.Entry);
    EXPECT_EQ(*e.Entry, std::vector<std::string>{"hello"});
    ASSERT_TRUE(e.ExpireDate);
    EXPECT_EQ(*e.ExpireDate, Time::from_unix(-1));  // one second before 1970
    EXPECT_EQ(e.UpdatedAt, Time::from_unix(5));
    EXPECT_EQ(e.SubentryQty, 0);
    // "hello" becomes base64 "aGVsbG8=". The update time set above does not appear in the record's
    // JSON.
    EXPECT_EQ(write_record(e), R"({"watchlist_entry_id":"e1","watchlist_id":"w1","description":"d",)"
                               R"("entry":["aGVsbG8="],"expire_date":"1969-12-31T23:59:59Z"})");

    service::WatchlistEntryAdapter bare;
    bare.UpdatedAt = -1;
    models::WatchlistEntry b = bare.Model();
    ASSERT_TRUE(b.Entry);  // present and empty, so a write stores "{}" rather than NULL
    EXPECT_TRUE(b.Entry->empty());
    EXPECT_FALSE(b.ExpireDate);
    EXPECT_TRUE(b.UpdatedAt.is_zero());
}

TEST(EntryAdapterFrom, FillsFromRecord) {
    models::WatchlistEntry e;
    e.Id = "e1";
    e.WatchlistId = "w1";
    e.Description = "d";
    // Only the first element fits into the adapter's single text; "second" is lost, so FromEntry
    // followed by Model() does not restore such a record.
    e.Entry = std::vector<std::string>{"first", "second"};
    e.ExpireDate = Time{kMay1, 700000000, 3600};

    service::WatchlistEntryAdapter a;
    a.Links = {"kept"};
    EXPECT_EQ(a.FromEntry(e), &a);
    EXPECT_EQ(a.Entry, "first");
    EXPECT_EQ(a.ExpireDate, kMay1);
    EXPECT_EQ(a.UpdatedAt, kUnset);
    EXPECT_EQ(a.Links, std::vector<std::string>{"kept"});  // no images: links stay as they were
    EXPECT_EQ(write(a), R"({"watchlist_entry_id":"e1","watchlist_id":"w1","description":"d","entry":"first",)"
                        R"("links":["kept"],"expire_date":1714550400,"updated_at":-62135596800})");

    // The links are numbered from 0 up to SubentryQty - 1, so 3 gives /0, /1 and /2. They replace
    // the earlier "kept" link and do not depend on Entry, which is absent here.
    e.SubentryQty = 3;
    e.Entry.reset();
    e.ExpireDate.reset();
    e.UpdatedAt = Time{kMay1, 0, 0};
    // The adapter is reused on purpose of the check: the old "first" and the old date must be
    // cleared, not left over, when the record has neither.
    a.FromEntry(e);
    EXPECT_EQ(a.Entry, "");
    EXPECT_EQ(a.ExpireDate, 0);
    EXPECT_EQ(a.UpdatedAt, kMay1);
    EXPECT_EQ(a.Links, (std::vector<std::string>{"/api/watchlist/facial/entry/w1/e1/0",
                                                 "/api/watchlist/facial/entry/w1/e1/1",
                                                 "/api/watchlist/facial/entry/w1/e1/2"}));

    // A list that is present but empty has no first element to take; the text comes out empty, as
    // for an absent list.
    e.Entry = std::vector<std::string>{};
    e.SubentryQty = 1;
    service::WatchlistEntryAdapter fresh = service::NewEntryAdapter(e);
    EXPECT_EQ(fresh.Entry, "");
    EXPECT_EQ(fresh.Links, std::vector<std::string>{"/api/watchlist/facial/entry/w1/e1/0"});
}

TEST(EntryAdapterFrom, FacialEntryKeepsImagesOutOfLine) {
    models::WatchlistEntry e;
    e.Id = "e1";
    e.WatchlistId = "w1";
    // The explicit length of 6 covers the byte \x89, the letters PNG and CR LF. FromEntry would
    // copy these raw bytes into the text field; FromFacialEntry leaves it empty and offers links
    // instead.
    e.Entry = std::vector<std::string>{std::string("\x89PNG\r\n", 6), "img2"};
    e.SubentryQty = 2;
    service::WatchlistEntryAdapter a;
    EXPECT_EQ(a.FromFacialEntry(e), &a);
    EXPECT_EQ(a.Entry, "");
    EXPECT_EQ(a.Links.size(), 2u);
    EXPECT_EQ(write(a),
              R"({"watchlist_entry_id":"e1","watchlist_id":"w1",)"
              R"("links":["/api/watchlist/facial/entry/w1/e1/0","/api/watchlist/facial/entry/w1/e1/1"],)"
              R"("updated_at":-62135596800})");
}

TEST(EntryAdapterJson, WriteOmissionsAndRead) {
    // Unlike the watchlist adapter, this one leaves out updated_at as well when it is 0, so a
    // fresh adapter is an empty object.
    EXPECT_EQ(write(service::WatchlistEntryAdapter{}), "{}");

    service::WatchlistEntryAdapter a;
    // Case is ignored in names but the underscore is not: "Entry" is read, while "WatchlistId"
    // does not match watchlist_id. A null inside links becomes an empty text and keeps its place
    // in the list.
    auto st = service::read_json(R"({"Entry":"<p>","links":["l1",null],"expire_date":-1,"updated_at":7,)"
                                 R"("watchlist_entry_id":"e","WatchlistId":"ignored"})",
                                 a);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(a.Entry, "<p>");
    EXPECT_EQ(a.Links, (std::vector<std::string>{"l1", ""}));
    EXPECT_EQ(a.ExpireDate, -1);
    EXPECT_EQ(a.UpdatedAt, 7);
    EXPECT_EQ(a.Id, "e");
    EXPECT_EQ(a.WatchlistId, "");
    EXPECT_EQ(write(a),
              R"({"watchlist_entry_id":"e","entry":"\u003cp\u003e","links":["l1",""],"expire_date":-1,)"
              R"("updated_at":7})");

    struct Case {
        std::string_view body;
        std::string_view message;
    };
    // An empty body and a body that breaks off have different messages, "EOF" and "unexpected
    // EOF". A fraction such as 1.5 is refused for a whole-number field, not cut to 1.
    const Case failures[] = {
        {"", "EOF"},
        {"{", "unexpected EOF"},
        {R"({"entry":["YWI="]})", R"(json: cannot decode array into field "entry" of type string)"},
        {R"({"expire_date":"2024-05-01T08:00:00Z"})",
         R"(json: cannot decode string into field "expire_date" of type int64)"},
        {R"({"expire_date":1.5})",
         R"(json: cannot decode number 1.5 into field "expire_date" of type int64)"},
        {R"({"links":"l"})", R"(json: cannot decode string into field "links" of type array)"},
        {"\"text\"", "json: cannot decode string into value of type WatchlistEntryAdapter"},
    };
    for (const auto& c : failures) {
        service::WatchlistEntryAdapter x;
        auto r = service::read_json(c.body, x);
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().message(), c.message);
    }
}

// ---- lists and the insert form --------------------------------------------------------------------

TEST(AdapterLists, KeepLengthAndOrder) {
    EXPECT_TRUE(service::EntryListAdapter({}).empty());
    EXPECT_TRUE(service::WLListAdapter({}).empty());

    std::vector<models::WatchlistEntry> entries(3);
    entries[0].Id = "a";
    entries[1].Id = "b";
    entries[2].Id = "c";
    entries[2].WatchlistId = "w";
    entries[2].SubentryQty = 1;
    auto adapters = service::EntryListAdapter(entries);
    ASSERT_EQ(adapters.size(), 3u);
    EXPECT_EQ(adapters[0].Id, "a");
    EXPECT_EQ(adapters[1].Id, "b");
    EXPECT_EQ(adapters[2].Links, std::vector<std::string>{"/api/watchlist/facial/entry/w/c/0"});
    EXPECT_EQ(adapters[0].UpdatedAt, kUnset);

    // A list that is not needed afterwards gives its texts away: the adapters must come out the
    // same, links (made from the ids) included.
    entries[0].Description = "a description longer than any short-string buffer";
    entries[0].Entry = std::vector<std::string>{"AB-123-CD and more than fifteen bytes"};
    // The links are built from the ids, so they have to be made before the ids are moved out;
    // otherwise path segments would be blank. At 36 characters these ids exceed the usual
    // short-string buffers, so moving them really empties the source.
    entries[2].Id = "c1000000-0000-0000-0000-000000000003";
    entries[2].WatchlistId = "w1000000-0000-0000-0000-000000000001";
    entries[2].SubentryQty = 2;
    // Rendering the whole list as one JSON array lets a single string comparison cover every
    // written field of every adapter.
    auto render = [](const std::vector<service::WatchlistEntryAdapter>& list) {
        std::string out;
        json::Writer w(out);
        w.begin_array();
        for (const auto& a : list) service::write_json(w, a);
        w.end_array();
        return out;
    };
    const std::string copied = render(service::EntryListAdapter(entries));
    // The moving call may empty its argument, so it gets a copy of its own and `entries` stays
    // whole.
    auto spent = entries;
    const std::string moved = render(service::EntryListAdapter(std::move(spent)));
    EXPECT_EQ(moved, copied);
    EXPECT_NE(copied.find("/api/watchlist/facial/entry/w1000000-0000-0000-0000-000000000001/"
                          "c1000000-0000-0000-0000-000000000003/1"),
              std::string::npos)
        << copied;
    EXPECT_NE(copied.find("AB-123-CD and more"), std::string::npos) << copied;

    std::vector<models::Watchlist> lists(2);
    lists[0].Id = "x";
    lists[1].Id = "y";
    // One list has absent entries and the other empty ones; the conversion must keep that
    // difference for each element.
    lists[1].Entries = std::vector<models::WatchlistEntry>{};
    auto wls = service::WLListAdapter(lists);
    ASSERT_EQ(wls.size(), 2u);
    EXPECT_EQ(wls[0].Id, "x");
    EXPECT_FALSE(wls[0].Entries);
    EXPECT_EQ(wls[1].Id, "y");
    ASSERT_TRUE(wls[1].Entries);
    EXPECT_EQ(wls[1].Threshold, "0.000000");
}

TEST(AdapterLists, ConvertEntry4StoreCopiesTheStoredColumns) {
    models::WatchlistEntry e;
    e.Id = "e";
    e.WatchlistId = "w";
    e.Description = "d";
    e.Entry = std::vector<std::string>{"x"};
    e.SubentryQty = 9;
    e.ExpireDate = Time{kMay1, 0, 0};
    e.UpdatedAt = Time{kMay1, 0, 0};
    // SubentryQty and UpdatedAt are filled above but not compared; the checks cover the ids,
    // description, contents and expiry date.
    models::WLEntry4Store s = service::convertEntry4Store(e);
    EXPECT_EQ(s.Id, "e");
    EXPECT_EQ(s.WatchlistId, "w");
    EXPECT_EQ(s.Description, "d");
    EXPECT_EQ(s.Entry, e.Entry);
    EXPECT_EQ(s.ExpireDate, e.ExpireDate);

    // Absent contents stay absent here, whereas WatchlistEntryAdapter::Model() turns an empty text
    // into a present, empty list.
    e.Entry.reset();
    e.ExpireDate.reset();
    s = service::convertEntry4Store(e);
    EXPECT_FALSE(s.Entry);
    EXPECT_FALSE(s.ExpireDate);
}

TEST(AdapterPlusV, Watchlist) {
    service::WatchlistAdapter a;
    a.Id = "w";
    a.Threshold = "0.7";
    a.UpdatedAt = 5;
    a.TTLDays = "30";
    // This text form prints every field, including RealmId and Protected, which the JSON leaves
    // out. Empty texts are not quoted, and absent entries look like an empty list, []. In the
    // nested entry below, an absent date prints as <nil> but a zero time as a full date in year 1.
    EXPECT_EQ(service::format_plus_v(a),
              "{Id:w TypeId:0 RealmId: Name: Description: Threshold:0.7 Action: UpdatedAt:5 Protected:0 "
              "TTLDays:30 Entries:[]}");
    a.Entries = std::vector<models::WatchlistEntry>(1);
    EXPECT_EQ(service::format_plus_v(a),
              "{Id:w TypeId:0 RealmId: Name: Description: Threshold:0.7 Action: UpdatedAt:5 Protected:0 "
              "TTLDays:30 Entries:[{Id: WatchlistId: Description: Entry:[] SubentryQty:0 ExpireDate:<nil> "
              "UpdatedAt:0001-01-01 00:00:00 +0000 UTC}]}");
}

}  // namespace
