/*
 * Checks how pouch state and settings records are built, compared, written as JSON and read back.
 * expectJSON demands the exact text, with keys in alphabetical order and unset optionals left out,
 * and then an equal record from reading that text. The larger refusal tests start from a valid
 * object and spoil one key at a time, so that the JSONError can be traced to that key. The
 * remaining tests fix the order and spelling of enumeration names and the choice of language.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "model/PouchSettings.h"
#include "model/PouchState.h"
#include "model/SystemEvent.h"
#include "tests/model/RecordTestSupport.h"

using namespace morvane;
using morvane::testing::at;
using morvane::testing::expectJSON;
using morvane::testing::expectRefused;
using morvane::testing::jsonText;
using morvane::testing::readText;

namespace {

// The smallest useful state: the app name, setup and update are not passed, so setup is derived
// and the other two stay unset. The booleans are positional, and swapping two of them would still
// compile.
PouchState plainState() {
    return PouchState(true, false, LockMode::withMac, false, true, 3, 100, SyncState{}, "Desk");
}

// Sets the optional fields, nested ones included, so that the exact text and the equality test
// cover them. The setup is joining, which differs from the ready that an existing pouch would get
// by default.
PouchState fullState() {
    SyncState sync{SyncState::Status::paused, at(), PausedPurges{{"a", "b"}, "Laptop"}};
    UpdateState update{UpdateState::Phase::ready, "1.2.0", "https://example.com/notes", at(60),
                       LocalizedText("No", "아니요")};
    return PouchState(true, true, LockMode::always, true, false, 99, 100, sync, "Desk", "Terminal",
                      PouchSetup::joining, update);
}

// This text is also the starting point of the refusal test, which treats each key in it as
// required. Adding an optional key here would make that test fail, because removing such a key is
// allowed.
const char* kPlainState =
    R"({"count":3,"exists":true,"limit":100,"lockMode":"withMac","locked":false,"passwordOn":false,)"
    R"("recoveryKeyMade":true,"setup":"ready","sync":{"status":"upToDate"},"thisMac":"Desk"})";

}  // namespace

// Without a given setup, the first argument decides: true gives ready and false gives noPouch. A
// given setup wins even where the two disagree, as with a pouch that does not exist but is passed
// as ready.
TEST(PouchState, SetupDefaultsFromExistsUnlessGiven) {
    EXPECT_EQ(PouchState(true, false, LockMode::withMac, false, false, 0, 100, {}, "m").setup, PouchSetup::ready);
    EXPECT_EQ(PouchState(false, true, LockMode::withMac, false, false, 0, 100, {}, "m").setup, PouchSetup::noPouch);
    EXPECT_EQ(PouchState(false, true, LockMode::withMac, false, false, 0, 100, {}, "m", std::nullopt, PouchSetup::ready)
                  .setup,
              PouchSetup::ready);
    EXPECT_EQ(PouchState(true, true, LockMode::withMac, false, false, 0, 100, {}, "m", std::nullopt,
                         PouchSetup::needsPassword)
                  .setup,
              PouchSetup::needsPassword);
}

TEST(PouchState, ExactJSONForms) {
    expectJSON(plainState(), kPlainState);
    // The times come from at(): no offset is written as 09:30:00Z and 60 seconds later as
    // 09:31:00Z. Korean text and slashes appear as they are, without escapes.
    expectJSON(fullState(),
               R"({"count":99,"exists":true,"limit":100,"lockMode":"always","locked":true,"passwordOn":true,)"
               R"("recoveryKeyMade":false,"secureInputApp":"Terminal","setup":"joining",)"
               R"("sync":{"lastSyncAt":"2026-03-01T09:30:00Z","pausedPurges":{"ids":["a","b"],"mac":"Laptop"},)"
               R"("status":"paused"},"thisMac":"Desk","update":{"lastCheck":"2026-03-01T09:31:00Z",)"
               R"("notes":"https://example.com/notes","phase":"ready","refusal":{"en":"No","ko":"아니요"},)"
               R"("version":"1.2.0"}})");
    // The list of ids is written even when it is empty, while the unset Mac name is left out. A
    // reader can therefore insist on "ids".
    expectJSON(PausedPurges{}, R"({"ids":[]})");
    expectJSON(SyncState{SyncState::Status::iCloudFull, std::nullopt, std::nullopt}, R"({"status":"iCloudFull"})");
    expectJSON(UpdateState{}, R"({"phase":"idle"})");
}

TEST(PouchState, ReadingRefusesMissingKeysWrongTypesAndUnknownNames) {
    // Each required key removed in turn.
    const JSONValue good = JSONValue::parse(kPlainState);
    // Each pass changes fresh copies, so just one key is wrong at a time. For a required key, null
    // counts as an error just like a missing key, unlike the null optionals accepted at the end of
    // this test.
    for (const auto& [key, _] : good.asObject()) {
        JSONValue without = good;
        without.asObject().erase(key);
        EXPECT_THROW(PouchState::fromJSON(without), JSONError) << key;
        JSONValue nulled = good;
        nulled.asObject()[key] = JSONValue(nullptr);
        EXPECT_THROW(PouchState::fromJSON(nulled), JSONError) << key;
    }
    struct Case {
        const char* key;
        JSONValue value;
    };
    // 1.5 is not a whole number, and 1e19 is whole but above the largest signed 64-bit value,
    // about 9.22e18. Names are compared with their case, so "WithMac" is unknown. The last two
    // keys are not in the base text: they may be absent, but a value of the wrong type is still
    // refused.
    const Case wrong[] = {
        {"count", JSONValue(1.5)},          {"count", JSONValue("3")},        {"limit", JSONValue(1e19)},
        {"exists", JSONValue(1)},           {"lockMode", JSONValue("WithMac")}, {"lockMode", JSONValue("never")},
        {"setup", JSONValue("Ready")},      {"thisMac", JSONValue(false)},    {"sync", JSONValue("upToDate")},
        {"secureInputApp", JSONValue(3)},   {"update", JSONValue::array()},
    };
    for (const auto& c : wrong) {
        JSONValue v = good;
        v.asObject()[c.key] = c.value;
        EXPECT_THROW(PouchState::fromJSON(v), JSONError) << c.key << " " << c.value.write();
    }
    expectRefused<SyncState>(R"({"status":"icloudFull"})");
    expectRefused<SyncState>(R"({"status":"upToDate","lastSyncAt":"now"})");
    // A nested record is held to its own rules: pausedPurges has no "ids" here, and the error
    // comes out of reading the outer SyncState.
    expectRefused<SyncState>(R"({"status":"upToDate","pausedPurges":{"mac":"x"}})");
    expectRefused<PausedPurges>(R"({"ids":[1]})");
    expectRefused<PausedPurges>(R"({"ids":"a"})");
    expectRefused<UpdateState>(R"({"phase":"done"})");
    expectRefused<UpdateState>(R"({"version":"1.0"})");
    // A refusal text needs both languages, so English alone is not enough.
    expectRefused<UpdateState>(R"({"phase":"idle","refusal":{"en":"x"}})");
    // Null optionals and unknown keys are fine.
    EXPECT_EQ(readText<SyncState>(R"({"status":"offline","lastSyncAt":null,"pausedPurges":null,"x":[]})"),
              (SyncState{SyncState::Status::offline, std::nullopt, std::nullopt}));
}

TEST(PouchState, EqualityCoversNestedFields) {
    const PouchState a = fullState();
    PouchState b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // One second's difference in a nested optional must be enough to make the whole states
    // unequal.
    b.sync.lastSyncAt = at(1);
    EXPECT_NE(a, b);
    PouchState c = a;
    c.update->notes.reset();
    EXPECT_NE(a, c);
    // Five values go in and a is there twice, so four remain. This relies on equal states having
    // equal hashes; otherwise the second a could be kept as a separate entry.
    EXPECT_EQ((std::unordered_set<PouchState>{a, b, c, a, plainState()}).size(), 4u);
}

TEST(StateEnumerations, CasesInDeclarationOrder) {
    // Comparing with a whole array fixes both the order and the number of cases, so adding or
    // moving a case makes this fail.
    EXPECT_EQ((allCases<UpdateMode>()), (std::array{UpdateMode::automatic, UpdateMode::askFirst, UpdateMode::off}));
    using P = UpdateState::Phase;
    EXPECT_EQ((allCases<P>()),
              (std::array{P::idle, P::checking, P::downloading, P::ready, P::installing, P::failed}));
    EXPECT_EQ((allCases<LockMode>()), (std::array{LockMode::withMac, LockMode::onSleep, LockMode::always}));
    using S = SyncState::Status;
    EXPECT_EQ(toString(S::iCloudFull), "iCloudFull");
    EXPECT_EQ(fromString<S>("otherAccount"), S::otherAccount);
    EXPECT_EQ(allCases<S>().size(), 8u);
    EXPECT_EQ(toString(PouchSetup::waitingForICloud), "waitingForICloud");
    EXPECT_EQ(allCases<PouchSetup>().back(), PouchSetup::ready);
    // An unknown name gives an empty optional here, where the fromJSON functions throw a JSONError
    // for the same kind of mistake.
    EXPECT_EQ(fromString<Appearance>("Dark"), std::nullopt);
    EXPECT_EQ((allCases<Appearance>()), (std::array{Appearance::system, Appearance::light, Appearance::dark}));
    EXPECT_EQ(allSystemEvents.front(), SystemEvent::sleep);
    EXPECT_EQ(allSystemEvents.back(), SystemEvent::screenUnlocked);

    // onSleep is still a valid case but is not among the choices. offered() turns it into withMac
    // and leaves the two listed modes as they are, so a value stored as onSleep still maps to a
    // choice that can be shown.
    EXPECT_EQ(lockModeChoices, (std::array{LockMode::withMac, LockMode::always}));
    EXPECT_EQ(offered(LockMode::onSleep), LockMode::withMac);
    EXPECT_EQ(offered(LockMode::withMac), LockMode::withMac);
    EXPECT_EQ(offered(LockMode::always), LockMode::always);
}

namespace {
// There is no "language" key because the default is unset, which means following the system. The
// same text is the valid base that the refusal checks below spoil.
const char* kDefaultSettings =
    R"({"appearance":"system","clipboardSeconds":30,"dockIconWhileOpen":true,"hotkey":"ctrl+opt+cmd+v",)"
    R"("lockMode":"withMac","openAtLogin":true,"updates":"automatic"})";
}

TEST(PouchSettings, DefaultsAndExactJSONForms) {
    const PouchSettings d = PouchSettings::defaults();
    EXPECT_TRUE(d.openAtLogin);
    EXPECT_EQ(d.hotkey, "ctrl+opt+cmd+v");
    EXPECT_EQ(d.clipboardSeconds, 30);
    EXPECT_EQ(d.lockMode, LockMode::withMac);
    EXPECT_EQ(d.language, std::nullopt);
    EXPECT_EQ(d.appearance, Appearance::system);
    EXPECT_TRUE(d.dockIconWhileOpen);
    EXPECT_EQ(d.updates, UpdateMode::automatic);
    expectJSON(d, kDefaultSettings);

    // Each field differs from its default, so a field that was not written or read would show. 45
    // seconds is not in clipboardChoices and onSleep is not in lockModeChoices, yet both survive
    // the round trip.
    PouchSettings s{false, "cmd+shift+p", 45, LockMode::onSleep, Language::ko, Appearance::dark, false, UpdateMode::off};
    // The model keeps what it is given; only the engine checks and converts.
    expectJSON(s, R"({"appearance":"dark","clipboardSeconds":45,"dockIconWhileOpen":false,"hotkey":"cmd+shift+p",)"
                  R"("language":"ko","lockMode":"onSleep","openAtLogin":false,"updates":"off"})");
    EXPECT_EQ(PouchSettings::clipboardChoices, (std::array<std::int64_t, 4>{15, 30, 60, 90}));
}

TEST(PouchSettings, UpdatesFallBackOnlyWhenMissingOrNull) {
    // The object is left open on purpose: each case adds its own ending and the closing brace.
    const std::string head = R"({"appearance":"system","clipboardSeconds":30,"dockIconWhileOpen":true,)"
                             R"("hotkey":"ctrl+opt+cmd+v","lockMode":"withMac","openAtLogin":true)";
    EXPECT_EQ(readText<PouchSettings>(head + "}").updates, UpdateMode::automatic);
    EXPECT_EQ(readText<PouchSettings>(head + R"(,"updates":null})").updates, UpdateMode::automatic);
    EXPECT_EQ(readText<PouchSettings>(head + R"(,"updates":"off"})").updates, UpdateMode::off);
    EXPECT_EQ(readText<PouchSettings>(head + R"(,"updates":"askFirst","language":null})").language, std::nullopt);
    // A value that is present but unknown is refused and does not fall back. Otherwise a misspelt
    // "Off" would quietly turn into automatic updates.
    expectRefused<PouchSettings>(head + R"(,"updates":"never"})");
    expectRefused<PouchSettings>(head + R"(,"updates":"Off"})");
    expectRefused<PouchSettings>(head + R"(,"updates":1})");
    expectRefused<PouchSettings>(head + R"(,"language":"fr"})");
    expectRefused<PouchSettings>(head + R"(,"language":"KO"})");

    const JSONValue good = JSONValue::parse(kDefaultSettings);
    // The required keys are listed by hand because the base text also holds "updates", which may
    // be missing.
    for (const char* key : {"appearance", "clipboardSeconds", "dockIconWhileOpen", "hotkey", "lockMode", "openAtLogin"}) {
        JSONValue without = good;
        without.asObject().erase(std::string(key));
        EXPECT_THROW(PouchSettings::fromJSON(without), JSONError) << key;
    }
    for (const char* bad : {R"({"clipboardSeconds":30.5})", R"({"clipboardSeconds":"30"})", R"({"hotkey":7})",
                            R"({"openAtLogin":"yes"})", R"({"appearance":"auto"})"}) {
        JSONValue v = good;
        const JSONValue change = JSONValue::parse(bad);
        // Lays the one-key object over the valid settings, replacing that key and keeping the
        // others, so the refusal is due to the bad value and not to a missing key.
        for (const auto& [k, val] : change.asObject()) v.asObject()[k] = val;
        EXPECT_THROW(PouchSettings::fromJSON(v), JSONError) << bad;
    }
}

// Without a chosen language the order of the system's list matters: ko-KR before en-US gives
// Korean, the reverse gives English, and an empty list gives English. A chosen language outranks
// the list in both directions.
TEST(PouchSettings, LanguageFollowsTheSystemWhenAbsent) {
    PouchSettings s;
    EXPECT_EQ(s.effectiveLanguage({"ko-KR", "en-US"}), Language::ko);
    EXPECT_EQ(s.effectiveLanguage({"ko"}), Language::ko);
    EXPECT_EQ(s.effectiveLanguage({"en-US", "ko-KR"}), Language::en);
    EXPECT_EQ(s.effectiveLanguage({}), Language::en);
    s.language = Language::en;
    EXPECT_EQ(s.effectiveLanguage({"ko-KR"}), Language::en);
    s.language = Language::ko;
    EXPECT_EQ(s.effectiveLanguage({}), Language::ko);
}
