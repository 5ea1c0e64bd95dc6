/*
 * Pins the exact JSON text of three record types: history lines, device entries and tidy
 * suggestions. Good records are set against their written form through shared helpers, which also
 * supply the fixed time that at() stands for. Further texts, each spoiled in one field, must be
 * refused. Equality and hashing are checked for history lines alone, and the full list of event
 * names is pinned in order, since these names are what the JSON carries.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "model/DeviceInfo.h"
#include "model/HistoryLine.h"
#include "model/TidySuggestion.h"
#include "tests/model/RecordTestSupport.h"

using namespace morvane;
using morvane::testing::at;
using morvane::testing::expectJSON;
using morvane::testing::expectRefused;
using morvane::testing::readText;

TEST(HistoryLine, ExactJSONForms) {
    // Keys come out in alphabetical order whatever the field order, and the three empty optionals
    // leave no key behind.
    expectJSON(HistoryLine{"h1", at(), "Desk", HistoryLine::What::added, std::nullopt, std::nullopt, std::nullopt},
               R"({"at":"2026-03-01T09:30:00Z","id":"h1","mac":"Desk","what":"added"})");
    expectJSON(HistoryLine{"h2", at(), "Desk", HistoryLine::What::renamed, "i1", "New",
                           LocalizedText("Was Old", "이전: Old")},
               R"({"at":"2026-03-01T09:30:00Z","detail":{"en":"Was Old","ko":"이전: Old"},"id":"h2",)"
               R"("itemId":"i1","itemTitle":"New","mac":"Desk","what":"renamed"})");
    // A null detail reads the same as a missing one.
    EXPECT_EQ(readText<HistoryLine>(
                  R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M","what":"passwordChanged","detail":null})"),
              (HistoryLine{"h", at(), "M", HistoryLine::What::passwordChanged, std::nullopt, std::nullopt,
                           std::nullopt}));

    // Matched by index with allCases, so the order here has to follow the order that allCases
    // returns. A new event needs its name added at the same position.
    const char* whats[] = {"added",     "renamed",       "moved",           "edited",          "pinned",
                           "unpinned",  "deleted",       "restored",        "purged",          "copied",
                           "revealed",  "exported",      "passwordAdded",   "passwordChanged", "passwordRemoved",
                           "macJoined", "macRemoved",    "recoveryKeyMade", "keyringRefused"};
    const auto all = allCases<HistoryLine::What>();
    // Has to stop the test on a mismatch, because the loop below indexes whats by the size of all.
    ASSERT_EQ(all.size(), std::size(whats));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(toString(all[i]), whats[i]);

    // In turn: wrong letter case, unknown event, missing event, a date with a space and no Z, null
    // for a required field, a number as itemId, and plain text where detail needs both languages.
    for (const char* bad : {
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M","what":"PasswordChanged"})",
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M","what":"forgotten"})",
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M"})",
             R"({"at":"2026-03-01 09:30:00","id":"h","mac":"M","what":"added"})",
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":null,"what":"added"})",
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M","what":"added","itemId":5})",
             R"({"at":"2026-03-01T09:30:00Z","id":"h","mac":"M","what":"added","detail":"x"})",
         })
        expectRefused<HistoryLine>(bad);

    const HistoryLine a{"h", at(), "M", HistoryLine::What::copied, "i", "t", std::nullopt};
    HistoryLine b = a;
    EXPECT_EQ(a, b);
    // One second is enough to make two lines differ. The set then keeps two of three entries,
    // which needs equal lines to hash alike.
    b.at = at(1);
    EXPECT_NE(a, b);
    EXPECT_EQ((std::unordered_set<HistoryLine>{a, b, a}).size(), 2u);
}

TEST(DeviceInfo, ExactJSONForms) {
    expectJSON(DeviceInfo{"d1", "Desk", std::nullopt, at(), std::nullopt, true},
               R"({"id":"d1","isThisMac":true,"joinedAt":"2026-03-01T09:30:00Z","name":"Desk"})");
    // at(60) is one minute after at(), hence 09:31:00 for lastSeenAt.
    expectJSON(DeviceInfo{"d2", "Laptop", "Book", at(), at(60), false},
               R"({"id":"d2","isThisMac":false,"joinedAt":"2026-03-01T09:30:00Z",)"
               R"("lastSeenAt":"2026-03-01T09:31:00Z","model":"Book","name":"Laptop"})");
    // isThisMac has no default when reading: leaving it out is refused, and so is the text "true".
    // An optional field such as model may be absent but not of the wrong type.
    for (const char* bad : {R"({"id":"d","joinedAt":"2026-03-01T09:30:00Z","name":"n"})",
                            R"({"id":"d","isThisMac":"true","joinedAt":"2026-03-01T09:30:00Z","name":"n"})",
                            R"({"id":"d","isThisMac":true,"name":"n"})",
                            R"({"id":"d","isThisMac":true,"joinedAt":"2026-03-01T09:30:00Z","name":"n","model":1})"})
        expectRefused<DeviceInfo>(bad);
}

TEST(TidySuggestion, ExactJSONForms) {
    expectJSON(TidySuggestion{"i1", TidySuggestion::Reason::unused90}, R"({"id":"i1","reason":"unused90"})");
    expectJSON(TidySuggestion{"i2", TidySuggestion::Reason::sameValueTwice},
               R"({"id":"i2","reason":"sameValueTwice"})");
    // Reasons match by exact spelling, so "Expired" fails where "expired" would be a known reason,
    // and both keys are required.
    for (const char* bad : {R"({"id":"i","reason":"unused"})", R"({"id":"i","reason":"Expired"})",
                            R"({"id":"i"})", R"({"reason":"expired"})", R"({"id":1,"reason":"expired"})"})
        expectRefused<TidySuggestion>(bad);
}
