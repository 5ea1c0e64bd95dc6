// The facts a finding or a match keeps aside: they read as the facts they
// were given (an empty Facts when none), copies are independent of each
// other (a wipe through one leaves the other whole), and setting empty
// facts drops what was held.

#include <gtest/gtest.h>

#include "detect/Facts.h"

namespace morvane::detect {
namespace {

Facts someFacts() {
    Facts f;
    f.dbHost = Units(u"db.internal.example");
    f.expiresAt = "2030-01-02T03:04:05.678Z";
    f.encrypted = true;
    return f;
}

TEST(KeptFacts, ReadsAsTheFactsGivenAndEmptyWhenNone) {
    const KeptFacts none;
    EXPECT_TRUE(none.isEmpty());
    EXPECT_EQ(*none, Facts{});
    EXPECT_FALSE(none->dbHost.has_value());

    const KeptFacts emptyGiven = Facts{};
    EXPECT_TRUE(emptyGiven.isEmpty());
    EXPECT_EQ(emptyGiven, none);

    const KeptFacts kept = someFacts();
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_EQ(*kept, someFacts());
    EXPECT_NE(kept, none);
}

TEST(KeptFacts, CopiesAreIndependentAndEmptyFactsDropWhatWasHeld) {
    KeptFacts original = someFacts();
    KeptFacts copied(original);
    KeptFacts assigned;
    assigned = original;
    original.wipe();
    // The wipe zeroes the original's units only.
    EXPECT_EQ(original->dbHost, Units(std::u16string(19, u'\0')));
    EXPECT_EQ(*copied, someFacts());
    EXPECT_EQ(*assigned, someFacts());

    assigned = Facts{};
    EXPECT_TRUE(assigned.isEmpty());
    EXPECT_EQ(*copied, someFacts());

    KeptFacts edited;
    edited.edit().encrypted = false;
    EXPECT_FALSE(edited.isEmpty());
    EXPECT_EQ(edited->encrypted, false);
}

}  // namespace
}  // namespace morvane::detect
