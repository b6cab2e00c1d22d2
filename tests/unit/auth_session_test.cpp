// Session record decoding and the permission level walk.

#include <gtest/gtest.h>

#include "auth/auth.hpp"

namespace brimvale::auth {
namespace {

TEST(SessionDecode, KeysAnyCaseUnknownIgnoredNullEmpty) {
    // Keys match in any letter case ("REALM", "roleId"), the unknown "extra" is skipped, and a
    // null value leaves its field empty instead of failing the decode.
    auto s = decodeSession(R"({"REALM":"r","Status":"LoggedIn","roleId":"x","extra":1,"username":null,"sessionid":"s"})");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->Realm, "r");
    EXPECT_EQ(s->Status, "LoggedIn");
    EXPECT_EQ(s->RoleID, "x");
    EXPECT_EQ(s->UserName, "");
    EXPECT_EQ(s->SessionID, "s");  // the caller replaces it with the cookie's id

    // A bare JSON null is a valid record with empty fields, unlike the empty text below, which is
    // refused.
    auto empty = decodeSession("null");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Realm, "");

    for (const char* bad : {"", "LoggedIn", "[1]", R"({"realm":5})", R"("text")", R"({"realm":"r"} trailing)"}) {
        EXPECT_FALSE(decodeSession(bad)) << bad;
    }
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
