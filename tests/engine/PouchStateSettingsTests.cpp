// The computed state, the item lists, the settings and their checks, the
// confirmation that loosening security needs, observers and the language
// of the engine's own texts.

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

// Drives an engine over the rig's in-memory ports and compares what it reports with what was put
// in. Tests that need existing data seal a LocalState to disk first, with heads made here or a
// trusted keyring, and then build the engine that reads it. Settings tests push a changed copy
// through setSettings and watch four things: the stored settings, the save counter, the observers
// and the reasons recorded by the authenticator. Together they pin the order of a change: a bad
// value is refused before any prompt, and a failed prompt leaves nothing saved.
HeadDoc head(std::string id, std::int64_t createdAt, std::optional<std::int64_t> deletedAt = std::nullopt,
             std::optional<std::int64_t> purgedAt = std::nullopt) {
    HeadDoc h;
    h.id = std::move(id);
    h.body = "b-" + h.id;
    h.parts = 1;
    h.title = "Item " + h.id;
    h.kindLabel = LocalizedText("Key", "키");
    h.createdAt = createdAt;
    h.updatedAt = createdAt;
    h.addedBy = "author";
    h.deletedAt = deletedAt;
    h.purgedAt = purgedAt;
    return h;
}

std::vector<std::string> idsOf(const std::vector<ItemHead>& heads) {
    std::vector<std::string> ids;
    for (const auto& h : heads) ids.push_back(h.id);
    return ids;
}

// Runs the task to its end and hands back the PouchError it threw. A different exception, or none,
// records a failure without stopping the test, so a value must still be returned; busy is a code
// that no caller here expects.
PouchError errorOf(EngineRig& rig, Task<void> task) {
    try {
        rig.run(std::move(task));
    } catch (const PouchError& e) {
        return e;
    } catch (...) {
        ADD_FAILURE() << "not a PouchError";
        return PouchError(PouchError::Code::busy);
    }
    ADD_FAILURE() << "no error";
    return PouchError(PouchError::Code::busy);
}

// GoogleTest makes a new fixture for each test, so every test starts with its own folder, keychain
// and authenticator record.
class PouchStateSettingsTest : public ::testing::Test {
protected:
    // An engine on a state that holds `heads`, with this machine's id.
    std::shared_ptr<Pouch> withHeads(const std::vector<HeadDoc>& heads,
                                     const std::map<std::string, std::int64_t>& lastUsed = {}) {
        // The first engine is built for its id and dropped at the end of the statement. It must
        // run before writeState, which dereferences the machine key read from the keychain, and
        // the rig does not put that key there itself.
        std::string id;
        { id = rig.build()->deviceId(); }
        LocalState state = LocalState::fresh(id);
        for (const auto& h : heads) state.heads[h.id] = h;
        state.lastUsed = lastUsed;
        // Counter 0 matches what the keychain's counter reads as when absent; a state older than
        // that counter would be refused and rebuilt, losing the heads.
        rig.writeState(state, 0);
        return rig.build();
    }

    EngineRig rig;
};

TEST_F(PouchStateSettingsTest, NewEngineState) {
    auto pouch = rig.build();
    PouchState st = pouch->state();
    EXPECT_FALSE(st.exists);
    EXPECT_TRUE(st.locked) << "no confirmation yet";
    EXPECT_EQ(st.lockMode, LockMode::withMac);
    EXPECT_FALSE(st.passwordOn);
    EXPECT_FALSE(st.recoveryKeyMade);
    EXPECT_EQ(st.count, 0);
    EXPECT_EQ(st.limit, 100);
    EXPECT_EQ(st.sync.status, SyncState::Status::upToDate);
    EXPECT_EQ(st.sync.lastSyncAt, std::nullopt);
    EXPECT_EQ(st.thisMac, "Test Mac");
    EXPECT_EQ(st.setup, PouchSetup::waitingForICloud);
    EXPECT_FALSE(st.update.has_value());

    // A confirmation of this surface unlocks its view; the other surface
    // still reads locked.
    rig.run(pouch->session(PouchSurface::agent)->authenticate("test"));
    EXPECT_FALSE(pouch->state().locked);
    {
        // state() takes no surface argument, so the scope selects the one it answers for until the
        // block ends. The agent's confirmation must not carry over to the window.
        SurfaceScope window(PouchSurface::window);
        EXPECT_TRUE(pouch->state().locked);
    }
}

TEST_F(PouchStateSettingsTest, TrustedKeyringDecidesPasswordRecoveryAndLockedForKeys) {
    std::string id;
    { id = rig.build()->deviceId(); }
    TestKeyring keyring;
    const Keyring built = keyring.build({{id, 1}}, /*password*/ true, /*recovery*/ true);
    LocalState state = LocalState::fresh(id);
    // Only the state learns of the keyring. The root key is not put in the keychain, so the
    // answers below come from the stored record and inner part.
    keyring.trustIn(state, built);
    rig.writeState(state, 0);
    auto pouch = rig.build();
    rig.run(pouch->session(PouchSurface::agent)->authenticate("test"));

    PouchState st = pouch->state();
    EXPECT_TRUE(st.exists);
    EXPECT_TRUE(st.passwordOn);
    EXPECT_TRUE(st.recoveryKeyMade);
    EXPECT_TRUE(st.locked) << "confirmed, but the names key of the generation is not held";

    // Names keys are filed under the generation as text, and the test keyring's generation is 1.
    // With the confirmation already given, this was the last thing keeping the state locked.
    pouch->localState().names["1"] = keyring.names.copy();
    EXPECT_FALSE(pouch->state().locked);
}

TEST_F(PouchStateSettingsTest, ListsAreOrderedAndSkipPurgedHeads) {
    auto pouch = withHeads(
        {
            head("bbbb", 2000),
            head("aaaa", 2000),
            head("cccc", 1000),
            head("dddd", 500, 7000),
            head("eeee", 500, 9000),
            head("ffff", 500, 7000),
            head("gggg", 500, 8000, 8500),  // deleted and purged
            head("hhhh", 500, std::nullopt, 8500),
        },
        {{"aaaa", 5000}});
    // Live items run from oldest to newest creation, with ties going by rising id: cccc at 1000,
    // then aaaa before bbbb, both at 2000. hhhh was never deleted but is purged, so it appears in
    // neither list.
    EXPECT_EQ(idsOf(pouch->items()), (std::vector<std::string>{"cccc", "aaaa", "bbbb"}));
    // Deleted items run the other way, latest deletion first: eeee at 9000, then the tie at 7000
    // by falling id, ffff before dddd. The time of deletion decides, since all three were created
    // at 500.
    EXPECT_EQ(idsOf(pouch->deleted()), (std::vector<std::string>{"eeee", "ffff", "dddd"}));
    EXPECT_EQ(pouch->state().count, 3);
    const auto items = pouch->items();
    // Stored times are in milliseconds, so 5000 comes back as 5.0 seconds.
    EXPECT_EQ(items[1].lastUsedAt, dateFromSeconds(5.0));
    EXPECT_EQ(items[0].lastUsedAt, std::nullopt);

    // A head whose deletion is cleared is live again, at its creation place.
    pouch->localState().heads["eeee"].deletedAt.reset();
    EXPECT_EQ(idsOf(pouch->items()), (std::vector<std::string>{"eeee", "cccc", "aaaa", "bbbb"}));
}

TEST_F(PouchStateSettingsTest, SettingsAreCheckedBeforeAnythingChanges) {
    auto pouch = rig.build();
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::string hotkey;
        const char* error;  // the English message, or none
    };
    const Case cases[] = {
        {"45 seconds", 45, "ctrl+opt+cmd+v", "Choose 15, 30, 60 or 90 seconds."},
        {"0 seconds", 0, "ctrl+opt+cmd+v", "Choose 15, 30, 60 or 90 seconds."},
        {"no cmd or ctrl", 30, "opt+shift+v", "A shortcut needs Ctrl or Super. Choose another one."},
        {"empty hot key", 30, "", "A shortcut needs Ctrl or Super. Choose another one."},
        {"capitals pass", 30, "CTRL+OPT+V", nullptr},
        {"cmd alone passes", 15, "Cmd+K", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PouchSettings next = pouch->settings();
        next.clipboardSeconds = c.seconds;
        next.hotkey = c.hotkey;
        const auto before = pouch->settings();
        // The counter shows whether a save took place: a refused change must leave it alone, and
        // an accepted one must raise it by exactly one.
        const auto seq = pouch->seq();
        if (c.error) {
            const PouchError e = errorOf(rig, pouch->setSettings(next));
            EXPECT_EQ(e.code, PouchError::Code::invalid);
            ASSERT_TRUE(e.message);
            EXPECT_EQ(e.message->en, c.error);
            EXPECT_EQ(pouch->settings(), before);
            EXPECT_EQ(pouch->seq(), seq) << "nothing saved";
        } else {
            rig.run(pouch->setSettings(next));
            // The hot key is stored as typed: CTRL+OPT+V passes the check whatever its case and is
            // not rewritten in lower case.
            EXPECT_EQ(pouch->settings(), next);
            EXPECT_EQ(pouch->seq(), seq + 1);
        }
    }
    // The 45 second case would be a loosening from the default of 30, so an empty record also
    // proves that values are checked before the user is asked.
    EXPECT_TRUE(rig.authenticator->reasons.empty()) << "none of these loosened security";
}

TEST_F(PouchStateSettingsTest, LooseningSecurityAsksAfreshAndTighteningDoesNot) {
    auto pouch = rig.build();
    struct Step {
        const char* name;
        LockMode mode;
        std::int64_t seconds;
        bool asks;
    };
    // The steps build on each other: each starts from the settings the one before it left,
    // beginning at withMac and 30 seconds. Reordering them changes which ones loosen. In the last,
    // always is stricter but 90 is longer than 15, and one loosened setting is enough to ask.
    const Step steps[] = {
        {"withMac to always", LockMode::always, 30, false},
        {"always to withMac", LockMode::withMac, 30, true},
        {"30 to 60 seconds", LockMode::withMac, 60, true},
        {"60 to 15 seconds", LockMode::withMac, 15, false},
        {"same again", LockMode::withMac, 15, false},
        {"onSleep is stored as withMac", LockMode::onSleep, 15, false},
        {"15 to 90 with always", LockMode::always, 90, true},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        rig.authenticator->reasons.clear();
        PouchSettings next = pouch->settings();
        next.lockMode = s.mode;
        next.clipboardSeconds = s.seconds;
        std::vector<PouchChange> changes;
        // The token lives for one pass of the loop, so each step's observer sees only its own
        // change.
        auto token = pouch->observe([&](PouchChange c) { changes.push_back(c); });
        rig.run(pouch->setSettings(next));
        EXPECT_EQ(rig.authenticator->reasons.size(), s.asks ? 1u : 0u);
        if (s.asks) {
            EXPECT_EQ(rig.authenticator->reasons[0], "change Morvane's security settings");
        }
        EXPECT_EQ(pouch->settings().lockMode, s.mode == LockMode::onSleep ? LockMode::withMac : s.mode);
        EXPECT_EQ(pouch->settings().clipboardSeconds, s.seconds);
        // Exactly one call carries both flags, even for the step that sets the same values again.
        EXPECT_EQ(changes, std::vector<PouchChange>{(PouchChange{PouchChange::settings, PouchChange::state})});
    }
}

TEST_F(PouchStateSettingsTest, AFailedConfirmationChangesNothing) {
    auto pouch = rig.build();
    PouchSettings next = pouch->settings();
    // Going from 30 to 90 loosens security, which is what makes the engine prompt at all.
    next.clipboardSeconds = 90;
    const struct {
        MemoryAuthenticator::Outcome outcome;
        PouchError::Code code;
    } cases[] = {
        {MemoryAuthenticator::Outcome::cancel, PouchError::Code::cancelled},
        {MemoryAuthenticator::Outcome::fail, PouchError::Code::authFailed},
    };
    for (const auto& c : cases) {
        rig.authenticator->outcome = c.outcome;
        EXPECT_EQ(errorOf(rig, pouch->setSettings(next)).code, c.code);
        EXPECT_EQ(pouch->settings().clipboardSeconds, 30);
        EXPECT_EQ(pouch->seq(), 0u);
    }
}

TEST_F(PouchStateSettingsTest, TheLooseningConfirmationIsNeverReusedAndAlwaysEndsSessions) {
    auto pouch = rig.build();
    auto agent = pouch->session(PouchSurface::agent);
    auto window = pouch->session(PouchSurface::window);
    rig.run(agent->authenticate("test"));
    ASSERT_FALSE(pouch->state().locked);

    PouchSettings next = pouch->settings();
    next.lockMode = LockMode::always;
    // This tightens, so it adds no prompt; the count of two further down depends on that.
    rig.run(pouch->setSettings(next));
    EXPECT_EQ(agent->mode, LockMode::always);
    EXPECT_EQ(window->mode, LockMode::always);
    EXPECT_FALSE(agent->context()) << "going to always ends every session";
    EXPECT_TRUE(pouch->state().locked);

    // Loosening asks the authenticator directly, even with a session ready.
    next.lockMode = LockMode::withMac;
    rig.run(pouch->setSettings(next));
    EXPECT_EQ(rig.authenticator->reasons.size(), 2u);  // the session's one and this one
    EXPECT_EQ(agent->mode, LockMode::withMac);
}

TEST_F(PouchStateSettingsTest, ObserversAreCalledInOrderWhileHeld) {
    auto pouch = rig.build();
    std::vector<std::string> calls;
    auto first = pouch->observe([&](PouchChange) { calls.push_back("first"); });
    std::shared_ptr<PouchObservation> late;
    auto second = pouch->observe([&](PouchChange) {
        calls.push_back("second");
        // The guard registers the extra observer once. Its token is kept outside the callback
        // because dropping it would end the observation.
        if (!late) late = pouch->observe([&](PouchChange) { calls.push_back("late"); });
    });
    pouch->notify(PouchChange::items);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"})) << "one made during a pass waits";
    calls.clear();
    // Dropping the token is how an observer leaves, so the next pass starts with the second one.
    first.reset();
    pouch->notify(PouchChange::items);
    EXPECT_EQ(calls, (std::vector<std::string>{"second", "late"}));
}

TEST_F(PouchStateSettingsTest, EngineTextsFollowTheSettingsElseTheSystem) {
    struct Case {
        std::optional<Language> setting;
        std::vector<std::string> system;
        const char* expected;
    };
    // Without a setting, the first system entry decides, and its region and encoding do not
    // matter: en_GB ahead of ko_KR gives English, as does an empty list. The array is declared
    // before the engine because the language callback refers to its elements.
    const Case cases[] = {
        {Language::ko, {"en_US"}, "ko"},
        {Language::en, {"ko_KR.UTF-8"}, "en"},
        {std::nullopt, {"ko_KR.UTF-8", "en_US"}, "ko"},
        {std::nullopt, {"ko"}, "ko"},
        {std::nullopt, {"en_GB", "ko_KR"}, "en"},
        {std::nullopt, {}, "en"},
    };
    auto pouch = rig.build();
    for (const auto& c : cases) {
        pouch->localState().settings.language = c.setting;
        pouch->setPreferredLanguages([&c] { return c.system; });
        EXPECT_EQ(pouch->pickLanguage("en", "ko"), c.expected);
    }
    // The confirmation's reason is asked in that language.
    pouch->localState().settings.language = Language::ko;
    // The callback left by the loop returns an empty list, which alone would give English, so a
    // Korean reason can only come from the setting.
    PouchSettings next = pouch->settings();
    next.clipboardSeconds = 60;
    rig.run(pouch->setSettings(next));
    ASSERT_EQ(rig.authenticator->reasons.size(), 1u);
    EXPECT_EQ(rig.authenticator->reasons[0], "모르베인 보안 설정 변경");
}

}  // namespace
}  // namespace morvane::enginetest
