// What the main thread does while an operation waits for the keyring on a
// worker: a lock or the end of the presence session meanwhile is not undone
// when the keyring answers; changes sent one after the other take effect in
// the order they were sent, whichever read answers first; and what the
// keyring's answer leaves behind (the words of a failure, the set-up stage
// of a waiting record, the keychain after a refused opening) is what it
// should be.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Engine/ItemSupport.h"
#include "model/KeyringWords.h"
#include "model/PouchError.h"
#include "tests/engine/GatedKeychainSupport.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/KeysTestSupport.h"
#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

using namespace std::chrono_literals;

// A pouch without a password, made through a keychain the test answers,
// with one item in it; each start() is a new start of the engine on it,
// holding nothing the keyring gave.
struct GatedPouch {
    GatedPouch() {
        auto first = Pouch::create(env);
        first->setMainExecutor(&rig.executor);
        rig.run(first->start());
        rig.run(first->createPouch());
        item = rig.run(first->tuckIn(draftOf(ItemKind::key, "Deploy token", "tok-3141592653"))).head.id;
        first->stop();
    }
    std::shared_ptr<Pouch> start() {
        auto pouch = Pouch::create(env);
        pouch->setMainExecutor(&rig.executor);
        rig.run(pouch->start());
        return pouch;
    }

    EngineRig rig;
    std::shared_ptr<GatedKeychain> keychain = std::make_shared<GatedKeychain>(rig.keychain);
    LetGoOnExit letGo{*keychain};
    PouchEnvironment env = readingThrough(rig.environment(), keychain);
    std::string item;
};

std::optional<PouchError> failureOf(const Outcome<void>& outcome) {
    try {
        outcome.value();
    } catch (const PouchError& e) {
        return e;
    } catch (...) {
        return PouchError(PouchError::Code::internal);
    }
    return std::nullopt;
}

ItemPatch renamed(const std::string& title) {
    ItemPatch patch;
    patch.title = title;
    return patch;
}

// A copy, a reveal, an unlock, a write and a change of the keys each wait
// for the keyring on a new start, some more than once. A lock at any of
// those waits (and for those that confirm presence through the session,
// the session's expiry) ends them as on a locked pouch once the keyring
// answers: nothing copied, shown, written or unlocked, and nothing the
// keyring gave is held, so the next one reads the keyring again.
TEST(KeyringWaits, ALockOrTheSessionsEndWhileTheKeyringIsReadIsNotUndoneByItsAnswer) {
    GatedPouch made;
    struct Operation {
        const char* name;
        std::function<Task<void>(Pouch&, std::string, bool*)> run;
        bool throughTheSession;
    };
    const std::vector<Operation> operations{
        {"a copy",
         [](Pouch& p, std::string id, bool*) -> Task<void> {
             co_await p.copy(std::move(id), CopyVariant::value, "copy it");
         },
         true},
        {"a reveal",
         [](Pouch& p, std::string id, bool* shown) -> Task<void> {
             co_await p.withValue(std::move(id), "show it", HistoryLine::What::revealed,
                                  [shown](const SecretBytes&) { *shown = true; });
         },
         true},
        {"an unlock", [](Pouch& p, std::string, bool*) -> Task<void> { co_await p.unlock("unlock it"); }, true},
        {"a rename",
         [](Pouch& p, std::string id, bool*) -> Task<void> { co_await p.update(std::move(id), renamed("Renamed")); },
         false},
        {"a new recovery key",
         [](Pouch& p, std::string, bool*) -> Task<void> {
             SecretBytes words = co_await p.makeRecoveryKey(std::nullopt);
             words.wipe();
         },
         false},
    };
    enum class Event { lock, sessionExpires };
    for (const Operation& operation : operations) {
        for (const Event event : {Event::lock, Event::sessionExpires}) {
            if (event == Event::sessionExpires && !operation.throughTheSession) continue;
            // At each of the operation's calls to the keyring in turn: the
            // ones before it answered, the event while it waits.
            for (int answered = 0;; ++answered) {
                SCOPED_TRACE(std::string(operation.name) +
                             (event == Event::lock ? ", locked" : ", the session expires") + " at call " +
                             std::to_string(answered + 1));
                auto pouch = made.start();
                made.rig.pasteboard->clearContents();
                const auto keyring = pouch->localState().keyring;
                const std::string title = pouch->items().front().title;
                bool shown = false;

                made.keychain->hold();
                std::optional<Outcome<void>> done;
                spawn(made.rig.executor, operation.run(*pouch, made.item, &shown),
                      [&done](Outcome<void> o) { done.emplace(std::move(o)); });
                for (int call = 0; call <= answered; ++call) {
                    ASSERT_TRUE(runMainUntil(made.rig.executor, [&] { return done || made.keychain->waiting() > 0; }));
                    if (done) break;
                    if (call < answered) made.keychain->answer(false);
                }
                if (done) {
                    // Every call was answered before: each wait was tried.
                    EXPECT_GT(answered, 0) << "ended without the keyring";
                    EXPECT_TRUE(done->ok());
                    made.keychain->letGo();
                    pouch->stop();
                    break;
                }
                if (event == Event::lock) {
                    pouch->lock();
                } else {
                    made.rig.scheduler->advance(AuthSession::expirySeconds + 1);
                }
                ASSERT_TRUE(answerUntil(*made.keychain, made.rig.executor, [&] { return done.has_value(); }, false));

                const auto failure = failureOf(*done);
                EXPECT_TRUE(failure) << "went on after the keys were let go";
                if (failure) {
                    EXPECT_EQ(failure->code, PouchError::Code::locked);
                    EXPECT_EQ(textOf(failure->message), keysLockedMessage().en);
                }
                EXPECT_FALSE(made.rig.pasteboard->dataFor(Pasteboard::stringType)) << "copied after the lock";
                EXPECT_FALSE(shown) << "shown after the lock";
                EXPECT_TRUE(pouch->state().locked);
                EXPECT_EQ(pouch->items().front().title, title);
                EXPECT_TRUE(pouch->localState().keyring == keyring) << "the keys changed after the lock";

                // Nothing the keyring gave was kept: the same again reads it.
                made.keychain->hold();
                std::optional<Outcome<void>> again;
                spawn(made.rig.executor, operation.run(*pouch, made.item, &shown),
                      [&again](Outcome<void> o) { again.emplace(std::move(o)); });
                ASSERT_TRUE(
                    answerUntil(*made.keychain, made.rig.executor, [&] { return again.has_value(); }, false));
                EXPECT_TRUE(again->ok());
                EXPECT_GT(made.keychain->calls(), 0) << "held again after the keys were let go";
                made.keychain->letGo();
                pouch->stop();
            }
        }
    }
}

// Two changes sent one after the other, each waiting for the keyring, in
// both orders of the keyring's answers: the answers and what is stored
// follow the order they were sent. A change of settings that loosens
// security is judged against the settings the earlier one left, so it asks
// for a fresh confirmation.
TEST(KeyringWaits, ChangesTakeEffectInTheOrderTheyWereSentWhicheverReadAnswersFirst) {
    struct Pair {
        const char* name;
        // On a first start (the keyring has not stored the start's items),
        // else on a made pouch's new start (nothing the keyring gave held).
        bool firstStart;
        std::function<Task<void>(Pouch&, std::string)> first;
        std::function<Task<void>(Pouch&, std::string)> second;
        bool secondSucceeds;
        // What the pouch holds afterwards, and on the next start.
        std::function<bool(Pouch&, const std::string&)> storedAsSent;
        std::size_t prompts;
    };
    const auto settingsWith = [](std::function<void(PouchSettings&)> change) {
        return [change](Pouch& p, std::string) -> Task<void> {
            PouchSettings next = p.settings();
            change(next);
            return p.setSettings(next);
        };
    };
    const std::vector<Pair> pairs{
        {"two renames", false,
         [](Pouch& p, std::string id) -> Task<void> { co_await p.update(std::move(id), renamed("First")); },
         [](Pouch& p, std::string id) -> Task<void> { co_await p.update(std::move(id), renamed("Second")); }, true,
         [](Pouch& p, const std::string& id) { return p.localState().heads.at(id).title == "Second"; }, 0},
        {"one item deleted twice", false,
         [](Pouch& p, std::string id) -> Task<void> { co_await p.delete_(std::move(id)); },
         [](Pouch& p, std::string id) -> Task<void> { co_await p.delete_(std::move(id)); }, false,
         [](Pouch& p, const std::string& id) { return p.localState().heads.at(id).deletedAt.has_value(); }, 0},
        {"two hot keys on a first start", true,
         settingsWith([](PouchSettings& s) { s.hotkey = "ctrl+shift+j"; }),
         settingsWith([](PouchSettings& s) { s.hotkey = "ctrl+shift+k"; }), true,
         [](Pouch& p, const std::string&) { return p.settings().hotkey == "ctrl+shift+k"; }, 0},
        {"always, then with the computer, on a first start", true,
         settingsWith([](PouchSettings& s) { s.lockMode = LockMode::always; }),
         settingsWith([](PouchSettings& s) { s.lockMode = LockMode::withMac; }), true,
         [](Pouch& p, const std::string&) { return p.settings().lockMode == LockMode::withMac; }, 1},
    };
    for (const Pair& pair : pairs) {
        for (const bool newestFirst : {false, true}) {
            SCOPED_TRACE(std::string(pair.name) + (newestFirst ? ", the later read answers first" : ", in order"));
            std::optional<GatedPouch> made;
            EngineRig firstStartRig;
            std::shared_ptr<GatedKeychain> firstStartKeychain;
            std::shared_ptr<Pouch> pouch;
            EngineRig* rig = nullptr;
            GatedKeychain* keychain = nullptr;
            PouchEnvironment env;
            std::string id;
            if (pair.firstStart) {
                // The keyring has not stored the start's items yet.
                firstStartRig.keychain->write(KeychainItem::thisMacKey(), KSystemRandom().secret(32));
                firstStartRig.keychain->write(KeychainItem::deviceId(),
                                              SecretBytes(std::string_view(Pouch::newDeviceId())));
                firstStartKeychain = std::make_shared<GatedKeychain>(firstStartRig.keychain, false);
                env = readingThrough(firstStartRig.environment(), firstStartKeychain);
                rig = &firstStartRig;
                keychain = firstStartKeychain.get();
                pouch = Pouch::create(env);
                pouch->setMainExecutor(&rig->executor);
                rig->run(pouch->start());
            } else {
                made.emplace();
                rig = &made->rig;
                keychain = made->keychain.get();
                env = made->env;
                id = made->item;
                pouch = made->start();
            }
            LetGoOnExit letGo{*keychain};
            const std::size_t promptsBefore = rig->authenticator->reasons.size();

            keychain->hold();
            std::vector<char> answered;
            std::optional<Outcome<void>> first, second;
            spawn(rig->executor, pair.first(*pouch, id), [&](Outcome<void> o) {
                answered.push_back('1');
                first.emplace(std::move(o));
            });
            spawn(rig->executor, pair.second(*pouch, id), [&](Outcome<void> o) {
                answered.push_back('2');
                second.emplace(std::move(o));
            });
            // Both wait where the engine lets them (today's waits for one).
            ASSERT_GE(waitersAfter(*keychain, rig->executor, 2, 300ms), 1);
            ASSERT_TRUE(answerUntil(*keychain, rig->executor, [&] { return first && second; }, newestFirst));
            EXPECT_EQ(std::string(answered.begin(), answered.end()), "12");
            EXPECT_TRUE(first->ok());
            EXPECT_EQ(second->ok(), pair.secondSucceeds);
            EXPECT_TRUE(pair.storedAsSent(*pouch, id));
            EXPECT_EQ(rig->authenticator->reasons.size() - promptsBefore, pair.prompts);
            keychain->letGo();
            pouch->stop();
            pouch.reset();

            auto next = Pouch::create(env);
            EXPECT_TRUE(pair.storedAsSent(*next, id)) << "the next start holds another outcome";
        }
    }
}

// The keyring gives up on a copy or an unlock of a pouch without a password:
// the answer says the keyring did not answer, not that a password opens it.
TEST(KeyringWaits, AKeyringThatGivesUpOnACopyOrAnUnlockIsNamedAsSuch) {
    const LocalizedText noAnswer("The keyring did not answer (test words).", "키링이 응답하지 않았습니다 (시험).");
    setKeyringWords([noAnswer](std::string_view code) -> std::optional<LocalizedText> {
        if (code == "unavailable") return noAnswer;
        return std::nullopt;
    });
    struct ResetWords {
        ~ResetWords() { setKeyringWords({}); }
    } resetWords;
    GatedPouch made;
    const std::vector<std::pair<const char*, std::function<Task<void>(Pouch&, std::string)>>> operations{
        {"a copy",
         [](Pouch& p, std::string id) -> Task<void> { co_await p.copy(std::move(id), CopyVariant::value, "copy it"); }},
        {"an unlock", [](Pouch& p, std::string) -> Task<void> { co_await p.unlock("unlock it"); }},
    };
    for (const auto& [name, run] : operations) {
        SCOPED_TRACE(name);
        auto pouch = made.start();
        made.keychain->hold();
        std::optional<Outcome<void>> done;
        spawn(made.rig.executor, run(*pouch, made.item), [&done](Outcome<void> o) { done.emplace(std::move(o)); });
        ASSERT_TRUE(answerUntil(*made.keychain, made.rig.executor, [&] { return done.has_value(); }, false, false));
        const auto failure = failureOf(*done);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, PouchError::Code::internal);
        EXPECT_EQ(textOf(failure->message), noAnswer.en);
        made.keychain->letGo();
        pouch->stop();
    }
}

// A record this computer may join waits with the stage its root key shows.
// A read of the root key that fails leaves the stage as the record alone
// shows it, and the next refresh reads again (once, not without end): the
// record with a password then asks for the password.
TEST(KeyringWaits, ACandidatesRootKeyIsReadAgainAfterAReadThatFailed) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced, "Alpha");
    a.start();
    a.run(a.pouch->createPouch());
    a.run(a.pouch->setPassword(goodPassword()));

    Machine c(synced, "Charlie");
    auto keychain = std::make_shared<GatedKeychain>(c.keychain);
    LetGoOnExit letGo{*keychain};
    c.adjust = [keychain](PouchEnvironment& env) { env.keychain = keychain; };
    c.start();
    c.receiveCandidate(a);
    keychain->hold();
    c.pouch->refreshSetup();
    ASSERT_TRUE(runMainUntil(c.executor, [&] { return keychain->waiting() > 0; }));
    ASSERT_TRUE(keychain->answer(false, false));
    // The failed read shows the stage the record alone gives, and asks no
    // more by itself.
    EXPECT_EQ(waitersAfter(*keychain, c.executor, 1, 300ms), 0);
    EXPECT_EQ(keychain->calls(), 1);
    EXPECT_EQ(c.pouch->setup(), PouchSetup::waitingForICloud);

    c.pouch->refreshSetup();
    ASSERT_TRUE(answerUntil(*keychain, c.executor, [&] { return c.pouch->setup() == PouchSetup::needsPassword; }, false))
        << "the root key was not read again";
    EXPECT_EQ(keychain->calls(), 2);
}

// An opening with the recovery key that is refused because the record to
// join changed while the keyring was read leaves the keychain's root key as
// it was: none, or the different one the opening was told to replace.
TEST(KeyringWaits, ARefusedRecoveryOpeningLeavesTheKeychainsRootKeyAsItWas) {
    for (const bool replacing : {false, true}) {
        SCOPED_TRACE(replacing ? "replacing a different root key" : "no root key here");
        auto aSynced = std::make_shared<MemorySyncedKeychain>();
        Machine a(aSynced, "Alpha");
        a.start();
        a.run(a.pouch->createPouch());
        SecretBytes words = a.run(a.pouch->makeRecoveryKey(std::nullopt));
        WipeOnExit wordsWipe{words};

        Machine d;  // its own synced keychain
        const SecretBytes other = KSystemRandom().secret(32);
        if (replacing) d.keychain->write(KeychainItem::root(), other);
        auto keychain = std::make_shared<GatedKeychain>(d.keychain);
        LetGoOnExit letGo{*keychain};
        d.adjust = [keychain](PouchEnvironment& env) { env.keychain = keychain; };
        d.start();
        d.receiveCandidate(a);

        keychain->hold();
        std::optional<Outcome<void>> done;
        spawn(d.executor, d.pouch->openWithRecoveryKey(words, replacing),
              [&done](Outcome<void> o) { done.emplace(std::move(o)); });
        ASSERT_TRUE(runMainUntil(d.executor, [&] { return done || keychain->waiting() > 0; }));
        ASSERT_FALSE(done);
        // Meanwhile A changes its keys and the new record arrives here.
        a.run(a.pouch->setPassword(goodPassword()));
        d.receiveCandidate(a);
        ASSERT_TRUE(answerUntil(*keychain, d.executor, [&] { return done.has_value(); }, false));

        const auto failure = failureOf(*done);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->code, PouchError::Code::busy);
        EXPECT_FALSE(d.pouch->trusted().has_value());
        const auto root = d.rootKey();
        if (replacing) {
            ASSERT_TRUE(root.has_value());
            EXPECT_TRUE(root->equalBytes(other)) << "replaced by a refused opening";
        } else {
            EXPECT_FALSE(root.has_value()) << "stored by a refused opening";
        }
    }
}

// The engine stops while the start reads the root key to take up the
// pouch's keys: nothing is taken up once the keyring answers.
TEST(KeyringWaits, AStartStoppedWhileTheRootKeyIsReadTakesNothingUp) {
    EngineRig rig;
    TestKeyring ring;
    rig.keychain->write(KeychainItem::deviceId(), SecretBytes(std::string_view(kThisDeviceId)));
    rig.keychain->write(KeychainItem::thisMacKey(), KSystemRandom().secret(32));
    LocalState st = LocalState::fresh(kThisDeviceId);
    ring.trustIn(st, ring.build({{kThisDeviceId, 1}}, false, false));
    st.fetchedOnce = true;
    rig.writeState(st, 1);
    rig.setKeychainCounter(1);
    ring.putRootKeyIn(*rig.keychain);

    auto keychain = std::make_shared<GatedKeychain>(rig.keychain);
    LetGoOnExit letGo{*keychain};
    auto pouch = Pouch::create(readingThrough(rig.environment(), keychain));
    pouch->setMainExecutor(&rig.executor);
    keychain->hold();
    std::optional<Outcome<void>> started;
    spawn(rig.executor, pouch->start(), [&started](Outcome<void> o) { started.emplace(std::move(o)); });
    ASSERT_TRUE(runMainUntil(rig.executor, [&] { return started || keychain->waiting() > 0; }));
    ASSERT_FALSE(started);
    pouch->stop();
    ASSERT_TRUE(answerUntil(*keychain, rig.executor, [&] { return started.has_value(); }, false));
    EXPECT_TRUE(pouch->localState().names.empty()) << "the pouch's keys were taken up after the stop";
}

}  // namespace
}  // namespace morvane::enginetest
