/*
 * Checks which errors store::NotFound accepts: the words "not found", in exactly that case and
 * spacing, count when they stand in the innermost message, while text added by wrap is ignored.
 */
#include <gtest/gtest.h>

#include <string>

#include "store/errors.hpp"

using brimvale::util::Error;
namespace store = brimvale::store;

namespace {

TEST(StoreNotFound, LooksOnlyAtTheInnermostMessage) {
    // A null argument means there is no message to search, so the answer is false.
    EXPECT_FALSE(store::NotFound(nullptr));

    struct Case {
        Error err;
        bool want;
    };
    const Case cases[] = {
        {Error(store::kRecordNotFound), true},
        {Error(store::kRecordNotFound).wrap("get watchlist"), true},
        {Error(store::kRecordNotFound).wrap("get watchlist").wrap("check permission"), true},
        {Error::plain("user not found in table"), true},
        {Error("connection refused").wrap("record not found"), false},
        {Error("connection refused").wrap("not found").wrap("get watchlist"), false},
        {Error("Record Not Found"), false},
        {Error("notfound"), false},
        {Error(""), false},
    };
    for (const auto& c : cases) EXPECT_EQ(store::NotFound(c.err), c.want) << c.err.message();
}

}  // namespace
