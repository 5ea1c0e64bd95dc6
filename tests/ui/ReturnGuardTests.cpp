#include "PouchUI/Core/Keys/ReturnGuard.h"

#include <gtest/gtest.h>

namespace morvane {
namespace {

TEST(ReturnGuard, HoldsReturnForThreeTenthsAfterArming) {
    ReturnGuard guard;
    EXPECT_TRUE(guard.allows(0));  // never armed
    EXPECT_EQ(guard.msLeft(5), 0);

    guard.arm(10.0);
    EXPECT_FALSE(guard.allows(10.29));
    EXPECT_EQ(guard.msLeft(10.29), 10);
    EXPECT_TRUE(guard.allows(10.3));
    EXPECT_EQ(guard.msLeft(10.3), 0);
    EXPECT_EQ(guard.msLeft(11), 0);  // never below zero
    EXPECT_EQ(guard.msLeft(10.0), 300);

    // A later arming extends; an earlier one never shortens.
    guard.arm(10.2);
    EXPECT_FALSE(guard.allows(10.45));
    guard.arm(9.0);
    EXPECT_FALSE(guard.allows(10.45));
    EXPECT_TRUE(guard.allows(10.5));
}

TEST(ReturnGuard, NowSecondsOnlyMovesForward) {
    const double a = nowSeconds();
    const double b = nowSeconds();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}

}  // namespace
}  // namespace morvane
