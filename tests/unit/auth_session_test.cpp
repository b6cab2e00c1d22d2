// Session record decoding and the permission level walk.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "auth/auth.hpp"
#include "util/json.hpp"

namespace brimvale::auth {
namespace {

namespace json = util::json;

TEST(SessionDecode, KeysAnyCaseUnknownIgnoredNullEmpty) {
    auto s = decodeSession(
        R"({"REALM":"r","Status":"LoggedIn","roleId":"x","extra":1,"username":null,"sessionid":"s"})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Realm, "r");
    EXPECT_EQ(s->Status, "LoggedIn");
    EXPECT_EQ(s->RoleID, "x");
    EXPECT_EQ(s->UserName, "");
    EXPECT_EQ(s->SessionID, "s");  // the caller replaces it with the cookie's id

    auto empty = decodeSession("null");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Realm, "");

    for (const char* bad :
         {"", "LoggedIn", "[1]", R"({"realm":5})", R"("text")", R"({"realm":"r"} trailing)"}) {
        EXPECT_FALSE(decodeSession(bad)) << bad;
    }
}

// The stored text's rules in detail: which members land, and the error texts of the failures.
TEST(SessionDecode, StoredTextRulesAndErrors) {
    auto repeat = [](std::string_view piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string text;
        std::string error;  // empty: the text reads
        std::string realm = {}, status = {}, role = {};
    };
    const Case cases[] = {
        {R"({"REALM":"r1","Status":"LoggedIn","roleid":null,"other":5})", "", "r1", "LoggedIn", ""},
        // Unknown members of any kind are skipped, nested fields never match.
        {R"({"x":{"realm":"in","status":[1,{"a":2}]},"realm":"top","y":[true,null,"s"]})", "", "top", "", ""},
        // The last of two members wins; escapes are decoded, bad UTF-8 replaced, the long s folds.
        {"{\"realm\":\"a\",\"realm\":\"b\\u0026\\\"c\",\"\xc5\xbftatus\":\"x\xff\",\"roleid\xe2\x84\xaa\":"
         "\"no\"}",
         "", "b&\"c", "x\xef\xbf\xbd", ""},
        {"null", "", "", "", ""},
        {" {} ", "", "", "", ""},
        // A stored record is not a caller's body: no bound on a body's size applies to it.
        {R"({"x":[0)" + repeat(",0", json::kMaxItems) + R"(],"realm":"r"})", "", "r"},
        {R"({"realm":7})", R"(json: cannot decode number 7 into field "realm" of type string)"},
        {R"({"status":-1.5e3})", R"(json: cannot decode number -1.5e3 into field "status" of type string)"},
        {R"({"Realm":{"a":"b"}})", R"(json: cannot decode object into field "realm" of type string)"},
        {R"({"roleid":["r"]})", R"(json: cannot decode array into field "roleid" of type string)"},
        {R"({"roleid":false})", R"(json: cannot decode bool into field "roleid" of type string)"},
        // The first bad member in document order is the one reported.
        {R"({"status":true,"realm":1})", R"(json: cannot decode bool into field "status" of type string)"},
        {"[]", "json: cannot decode array into value of type Session"},
        {R"("text")", "json: cannot decode string into value of type Session"},
        {"12", "json: cannot decode number into value of type Session"},
        // A damaged text is reported as such even where a member also has the wrong type.
        {R"({"realm":7} x)", "json: invalid character after the value at offset 12"},
        {R"({"realm":7,)", "unexpected end of JSON input"},
        {"", "unexpected end of JSON input"},
        {"LoggedIn", "json: invalid input at offset 0: syntax error"},
    };
    for (const auto& c : cases) {
        auto s = decodeSession(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(s) << c.text.substr(0, 60) << ": " << s.error().message();
            EXPECT_EQ(s->Realm, c.realm) << c.text.substr(0, 60);
            EXPECT_EQ(s->Status, c.status) << c.text.substr(0, 60);
            EXPECT_EQ(s->RoleID, c.role) << c.text.substr(0, 60);
        } else {
            ASSERT_FALSE(s) << c.text;
            EXPECT_EQ(s.error().message(), c.error) << c.text;
        }
    }
    // Nesting beyond the limit is refused inside members too.
    EXPECT_FALSE(decodeSession(R"({"x":)" + std::string(100, '[') + std::string(100, ']') + "}"));
}

// Rows count in order. A later level row replaces an earlier one even when unreadable, so "3" then
// "x" gives 0 and "x" then "3" gives 3. An admin row gives 3 only when its value is exactly "1",
// and the "0" after it no longer lowers that.
TEST(PermissionLevel, WalkOfRows) {
    struct Case {
        std::vector<ObjAttr> rows;
        PermissionLevel level;
    } cases[] = {
        {{}, 0},
        {{{"r", "WL_PERM_LEVEL", "2"}}, 2},
        {{{"r", "WL_PERM_LEVEL", "+2"}}, 2},
        {{{"r", "WL_PERM_LEVEL", "002"}}, 2},
        {{{"r", "WL_PERM_LEVEL", "7"}}, 0},
        {{{"r", "WL_PERM_LEVEL", "-1"}}, 0},
        {{{"r", "WL_PERM_LEVEL", " 2"}}, 0},
        {{{"r", "WL_PERM_LEVEL", ""}}, 0},
        {{{"r", "WL_PERM_LEVEL", "3"}, {"r", "WL_PERM_LEVEL", "x"}}, 0},
        {{{"r", "WL_PERM_LEVEL", "x"}, {"r", "WL_PERM_LEVEL", "3"}}, 3},
        {{{"r", "WL_PERM_LEVEL", "1"}, {"r", "IS_ADMIN_ROLE", "1"}, {"r", "WL_PERM_LEVEL", "0"}}, 3},
        {{{"r", "IS_ADMIN_ROLE", "true"}, {"r", "WL_PERM_LEVEL", "1"}}, 1},
        {{{"r", "IS_ADMIN_ROLE", "01"}}, 0},
    };
    for (const auto& k : cases) EXPECT_EQ(levelFromAttrs(k.rows), k.level) << k.rows.size();
}

}  // namespace
}  // namespace brimvale::auth
