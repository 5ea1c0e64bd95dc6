// Lock, unlock, the system's events, and the re-seal that moves items onto
// a new keyring generation.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "PouchCore/Ports/Pasteboard.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

// A pouch made on this machine, with a password, so that a pouch key is
// held only after a presence confirmation.
struct LockedPouch {
    LockedPouch() {
        m.start();
        m.run(m.pouch->createPouch());
        m.run(m.pouch->setPassword(goodPassword()));
        observation = m.pouch->observe([this](PouchChange c) { changes.push_back(c); });
    }
    bool keysHeld() {
        try {
            m.pouch->generationKey(m.keyring().gen, nullptr);
            return true;
        } catch (...) {
            return false;
        }
    }
    bool reusable(PouchSurface surface) { return m.pouch->session(surface)->reusableContext() != nullptr; }
    bool clipboardFull() { return m.pasteboard->dataFor(Pasteboard::stringType).has_value(); }

    Machine m;
    std::vector<PouchChange> changes;
    std::shared_ptr<PouchObservation> observation;
};

TEST(SystemEvents, EachEventLocksAsMuchAsItShould) {
    struct Case {
        SystemEvent event;
        bool keysAfter;
        bool agentAfter;
        bool windowAfter;
        bool clipboardAfter;
        std::optional<PouchChange> change;
    };
    const PouchChange fullLock{PouchChange::state, PouchChange::locked};
    const std::vector<Case> cases{
        {SystemEvent::sleep, false, false, false, false, fullLock},
        {SystemEvent::screenLocked, false, false, false, false, fullLock},
        {SystemEvent::screensaver, false, false, false, false, fullLock},
        {SystemEvent::userSwitched, false, false, false, false, fullLock},
        {SystemEvent::quit, false, false, false, false, fullLock},
        {SystemEvent::sessionEnded, false, false, true, true, PouchChange::state},
        {SystemEvent::wake, true, true, true, true, std::nullopt},
        {SystemEvent::screenUnlocked, true, true, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.event));
        LockedPouch p;
        p.m.run(p.m.pouch->unlock("look"));
        p.m.run(withSurface(PouchSurface::window, p.m.pouch->unlock("look")));
        p.m.pouch->clipboard()->write(SecretBytes(std::string_view("copied")), 30);
        ASSERT_TRUE(p.keysHeld());
        ASSERT_TRUE(p.reusable(PouchSurface::agent));
        ASSERT_TRUE(p.reusable(PouchSurface::window));
        p.changes.clear();

        p.m.pouch->handle(c.event);
        EXPECT_EQ(p.keysHeld(), c.keysAfter);
        EXPECT_EQ(p.reusable(PouchSurface::agent), c.agentAfter);
        EXPECT_EQ(p.reusable(PouchSurface::window), c.windowAfter);
        EXPECT_EQ(p.clipboardFull(), c.clipboardAfter);
        if (c.change) {
            // (Clearing the clipboard also tells its own {state}.)
            ASSERT_FALSE(p.changes.empty());
            EXPECT_EQ(p.changes.back(), *c.change);
        } else {
            EXPECT_TRUE(p.changes.empty());
        }
        p.m.executor.drain();  // a resume task, when one was started, runs to its end
    }
}

TEST(SystemEvents, WakeTakesUpAWaitingJoin) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced);
    Machine b(synced);
    a.start();
    a.run(a.pouch->createPouch());
    b.start();
    b.receiveCandidate(a);
    b.pouch->handle(SystemEvent::wake);
    EXPECT_NE(b.pouch->setup(), PouchSetup::ready);  // nothing waited for the task
    // The task reads the keyring on its worker, then joins.
    EXPECT_TRUE(runMainUntil(b.executor, [&] { return b.pouch->setup() == PouchSetup::ready; }));

    // An engine that is gone is not kept alive by the task.
    Machine c;
    c.start();
    c.pouch->handle(SystemEvent::screenUnlocked);
    std::weak_ptr<Pouch> weak = c.pouch;
    c.pouch.reset();
    EXPECT_TRUE(weak.expired());
    c.executor.drain();
}

TEST(Lock, LockTwiceAndTheClipboardTheUserReplaced) {
    LockedPouch p;
    p.m.run(p.m.pouch->unlock("look"));
    p.m.pouch->clipboard()->write(SecretBytes(std::string_view("copied")), 30);
    p.m.pasteboard->userCopies("the user's own text");
    p.changes.clear();
    p.m.pouch->lock();
    p.m.pouch->lock();
    EXPECT_FALSE(p.keysHeld());
    EXPECT_TRUE(p.clipboardFull());  // not ours any more: left alone
    ASSERT_EQ(p.changes.size(), 2u);
    EXPECT_EQ(p.changes[1], (PouchChange{PouchChange::state, PouchChange::locked}));
}

// A lock while an operation waits at its prompt ends the prompt: the
// operation fails as cancelled and changes nothing, whatever the owner
// would have typed once back.
TEST(Lock, EndsThePromptOfAnOperationWaitingAtItAndTheOperationChangesNothing) {
    struct Case {
        const char* name;
        std::function<Task<void>(Pouch&, const std::string&)> start;
    };
    const Case cases[] = {
        {"a new recovery key",
         [](Pouch& p, const std::string&) -> Task<void> { (co_await p.makeRecoveryKey(std::nullopt)).wipe(); }},
        {"a replaced value",
         [](Pouch& p, const std::string& id) -> Task<void> {
             (void)co_await p.replaceValue(id, SecretBytes(std::string_view("replacing-value")));
         }},
        {"a purge", [](Pouch& p, const std::string& id) -> Task<void> { co_await p.purge(id); }},
        {"a copy",
         [](Pouch& p, const std::string& id) -> Task<void> {
             (void)co_await p.copy(id, CopyVariant::value, "copy it");
         }},
    };
    for (const Case& c : cases) {
        for (const bool systemLock : {false, true}) {
            ItemRig rig;
            const std::string id = rig.add(draftOf(ItemKind::key, "Key", "the-first-value")).id;
            auto held = std::make_shared<HeldAuthenticator>(rig.executor);
            rig.rebuild([&](PouchEnvironment& env) { env.authenticator = held; });
            const LocalState before = rig.st();
            std::optional<Outcome<void>> outcome;
            spawn(rig.executor, c.start(*rig.pouch, id), [&](Outcome<void> o) { outcome.emplace(std::move(o)); });
            rig.executor.drain();
            ASSERT_EQ(held->open(), 1u) << c.name;

            if (systemLock)
                rig.pouch->handle(SystemEvent::screensaver);
            else
                rig.pouch->lock();
            rig.executor.drain();
            EXPECT_EQ(held->open(), 0u) << c.name;
            ASSERT_TRUE(outcome) << c.name << ": still waiting after the lock";
            try {
                outcome->value();
                ADD_FAILURE() << c.name << " went through";
            } catch (const PouchError& e) {
                EXPECT_EQ(e.code, PouchError::Code::cancelled) << c.name;
            }
            EXPECT_TRUE(rig.st() == before) << c.name << (systemLock ? ", system lock" : ", lock");
            EXPECT_TRUE(rig.pasteboard->items().empty()) << c.name;
        }
    }
}

TEST(Unlock, LoadsTheKeyAfterConfirmingPresence) {
    LockedPouch p;
    ASSERT_FALSE(p.keysHeld());
    p.m.authenticator->reasons.clear();
    p.changes.clear();
    p.m.run(p.m.pouch->unlock("open your pouch"));
    EXPECT_TRUE(p.keysHeld());
    EXPECT_EQ(p.m.authenticator->reasons, std::vector<std::string>{"open your pouch"});
    ASSERT_FALSE(p.changes.empty());
    EXPECT_EQ(p.changes.back(), (PouchChange{PouchChange::items, PouchChange::state}));
    EXPECT_FALSE(p.m.pouch->state().locked);
}

TEST(Unlock, Refusals) {
    // A cancelled prompt: nothing loaded.
    LockedPouch p;
    p.m.authenticator->outcome = MemoryAuthenticator::Outcome::cancel;
    EXPECT_EQ(p.m.failure(p.m.pouch->unlock("open")).code, PouchError::Code::cancelled);
    EXPECT_FALSE(p.keysHeld());

    // Not a member yet: refused before any prompt.
    Machine c(p.m.synced);
    c.start();
    c.receiveCandidate(p.m);
    c.pouch->refreshSetup();
    ASSERT_TRUE(runMainUntil(c.executor, [&] { return c.pouch->setup() == PouchSetup::needsPassword; }));
    const PouchError e = c.failure(c.pouch->unlock("open"));
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(textOf(e.message), "There's no pouch on this computer yet. Open Morvane to make one.");
    EXPECT_TRUE(c.authenticator->reasons.empty());
}

TEST(Unlock, LockModeAlwaysWipesTheKeysAgain) {
    LockedPouch p;
    p.m.st().settings.lockMode = LockMode::always;
    p.m.pouch->session(PouchSurface::agent)->mode = LockMode::always;
    p.m.run(p.m.pouch->unlock("open"));
    p.m.run(p.m.pouch->unlock("open"));
    EXPECT_EQ(p.m.authenticator->reasons.size(), 3u);  // setPassword's prompt and two unlock prompts
    EXPECT_FALSE(p.keysHeld());
    EXPECT_FALSE(p.reusable(PouchSurface::agent));
}

// ---------------------------------------------------------------- keys in memory

TEST(KeysInMemory, DeviceWrapRootKeyAndTheAgreementKeyMadeAgain) {
    for (const bool password : {false, true}) {
        SCOPED_TRACE(password ? "password" : "no password");
        Machine m;
        m.start();
        m.run(m.pouch->createPouch());
        if (password) m.run(m.pouch->setPassword(goodPassword()));
        const std::int64_t gen = m.keyring().gen;
        m.pouch->wipeKeys();
        // Without a confirmation only the root key can open it, and only without a password.
        if (password) {
            EXPECT_THROW(m.pouch->generationKey(gen, nullptr), PouchError);
        } else {
            EXPECT_NO_THROW(m.pouch->generationKey(gen, nullptr));
        }
        m.pouch->wipeKeys();
        // The agreement key made again after the keyring listed this computer is not used.
        m.deviceKeys->deleteKeys();
        m.deviceKeys->agreement(true);
        const int calls = m.deviceKeys->agreeCalls();
        auto context = confirmed();
        if (password) {
            try {
                m.pouch->generationKey(gen, context.get());
                ADD_FAILURE() << "opened";
            } catch (const PouchError& e) {
                EXPECT_EQ(e.code, PouchError::Code::locked);
                EXPECT_EQ(textOf(e.message), "Morvane is locked. Your password opens it when you copy something.");
            }
        } else {
            EXPECT_NO_THROW(m.pouch->generationKey(gen, context.get()));
        }
        EXPECT_EQ(m.deviceKeys->agreeCalls(), calls);
    }
}

TEST(KeysInMemory, EarlierGenerationsOpenOnceAndWipingZeroesEveryKey) {
    Machine m;
    m.start();
    m.run(m.pouch->createPouch());
    auto context = confirmed();
    for (int i = 0; i < 2; ++i)
        m.pouch->rotateKeyring(context.get(), PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                               Pouch::RecoveryChange::keep(), rootKeyIn(*m.keychain));
    m.pouch->wipeKeys();
    const int before = m.deviceKeys->agreeCalls();
    const SecretBytes first = m.pouch->generationKey(1, context.get());  // shares the held buffer
    const int after = m.deviceKeys->agreeCalls();
    EXPECT_EQ(after, before + 1);
    const SecretBytes second = m.pouch->generationKey(2, context.get());
    const SecretBytes third = m.pouch->generationKey(3, context.get());
    EXPECT_EQ(m.deviceKeys->agreeCalls(), after);  // served from memory
    m.pouch->wipeKeys();
    for (const SecretBytes* key : {&first, &second, &third}) {
        EXPECT_EQ(key->count(), 32u);
        EXPECT_TRUE(key->withBytes([](auto b) { return std::all_of(b.begin(), b.end(), [](auto c) { return c == 0; }); }));
    }
}

TEST(KeysInMemory, RecordWriterNeedsTheNamesKeyButNoPrompt) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    Machine a(synced);
    a.start();
    a.run(a.pouch->createPouch());
    a.run(a.pouch->setPassword(goodPassword()));
    // A member that has never opened this generation: no writer yet.
    a.st().names.erase(std::to_string(a.keyring().gen));
    EXPECT_FALSE(a.pouch->recordWriter().has_value());
    // Once a confirmation opened it, the writer needs no prompt.
    a.authenticator->reasons.clear();
    a.run(a.pouch->unlock("open"));
    a.pouch->lock();
    EXPECT_TRUE(a.pouch->recordWriter().has_value());
    EXPECT_EQ(a.authenticator->reasons.size(), 1u);
    // Without a password the start loads the names key by itself.
    Machine b(synced);
    b.start();
    b.run(b.pouch->createPouch());
    b.st().names.clear();
    b.run(b.pouch->createPouch());  // ready: nothing happens
    EXPECT_FALSE(b.pouch->recordWriter().has_value());
    b.pouch->saveState();
    b.start();
    EXPECT_TRUE(b.pouch->recordWriter().has_value());
}

// ---------------------------------------------------------------- re-sealing

struct PouchWithItems {
    PouchWithItems() {
        m.adjust = [this](PouchEnvironment& env) {
            keys = std::make_shared<FailingSignerKeys>(m.deviceKeys, 1000);
            env.deviceKeys = keys;
        };
        m.start();
        m.run(m.pouch->createPouch());
        small = m.run(m.pouch->tuckIn(draftOf(ItemKind::key, "Small", "sk-small-value-0123456789abcdef"))).head.id;
        big = m.run(m.pouch->tuckIn(draftOfSize(ItemKind::file, "Big", 1'500'000))).head.id;
    }
    const HeadDoc& head(const std::string& id) { return m.st().heads.at(id); }
    std::vector<std::string> bodyNames(const HeadDoc& h) {
        std::vector<std::string> names{*h.body};
        for (std::int64_t k = 1; k < h.parts; ++k) names.push_back(*h.body + "-c" + std::to_string(k));
        return names;
    }
    bool hasFile(const std::string& name) { return m.pouch->store().read(name).has_value(); }
    // Value records, on this computer or queued to be sent, that no head names.
    std::vector<std::string> orphans() {
        std::set<std::string> named;
        for (const auto& [id, h] : m.st().heads) {
            if (h.body)
                for (auto& n : bodyNames(h)) named.insert(n);
            if (h.prev)
                for (std::int64_t k = 0; k < h.prev->parts; ++k)
                    named.insert(k == 0 ? h.prev->body : h.prev->body + "-c" + std::to_string(k));
        }
        std::set<std::string> out;
        for (const auto& n : m.pouch->store().list())
            if (n.starts_with("b-") && !named.count(n)) out.insert(n);
        for (const auto& n : m.st().outboxSaves)
            if (n.starts_with("b-") && !named.count(n)) out.insert(n);
        return {out.begin(), out.end()};
    }
    std::size_t linesWith(const std::string& text) {
        const auto lines = m.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.rfind(text, 0) == 0;
        }));
    }

    Machine m;
    std::shared_ptr<FailingSignerKeys> keys;
    std::string small;
    std::string big;
};

TEST(Reseal, MovesEveryItemAndResumesAfterAMissingBodyArrives) {
    PouchWithItems p;
    const HeadDoc bigBefore = p.head(p.big);
    const HeadDoc smallBefore = p.head(p.small);
    ASSERT_EQ(bigBefore.parts, 3);
    const auto bigOld = p.bodyNames(bigBefore);

    // The small item's value is still on its way: its body file is missing.
    const auto smallFile = p.m.folder / "records" / *smallBefore.body;
    const auto aside = p.m.root / "aside";
    std::filesystem::rename(smallFile, aside);

    p.m.run(p.m.pouch->setPassword(goodPassword()));
    EXPECT_EQ(p.m.keyring().gen, 2);
    EXPECT_EQ(p.m.st().resealTo, std::optional<std::int64_t>(2));
    EXPECT_EQ(p.linesWith("a re-seal waits: "), 1u);
    // The big item moved: three new records, the three old names queued for deletion.
    const HeadDoc bigAfter = p.head(p.big);
    EXPECT_EQ(bigAfter.valueGen, 2);
    EXPECT_EQ(bigAfter.parts, 3);
    EXPECT_NE(bigAfter.body, bigBefore.body);
    for (const auto& name : bigOld) {
        EXPECT_EQ(p.m.countInOutboxDeletes(name), 1u) << name;
        EXPECT_FALSE(p.hasFile(name)) << name;
    }
    EXPECT_TRUE(bigAfter.dup.has_value());
    EXPECT_EQ(bigAfter.dup->rfind("2:", 0), 0u);
    // The small item waits, untouched.
    EXPECT_EQ(p.head(p.small).valueGen, 1);
    EXPECT_EQ(p.head(p.small).body, smallBefore.body);

    // The body arrives; the next unlock finishes the pass.
    std::filesystem::rename(aside, smallFile);
    p.m.run(p.m.pouch->unlock("open"));
    EXPECT_FALSE(p.m.st().resealTo.has_value());
    const HeadDoc smallAfter = p.head(p.small);
    EXPECT_EQ(smallAfter.valueGen, 2);
    EXPECT_EQ(p.m.countInOutboxDeletes(*smallBefore.body), 1u);
    auto context = confirmed();
    SecretBytes value = p.m.pouch->openValue(smallAfter, context.get());
    EXPECT_TRUE(value.equalBytes(SecretBytes(std::string_view("sk-small-value-0123456789abcdef"))));
    value.wipe();
    // A second pass finds nothing to do: every head record is on generation 2.
    const auto outbox = p.m.st().outboxSaves;
    EXPECT_TRUE(p.m.pouch->resealRecords(context.get()));
    EXPECT_EQ(p.m.st().outboxSaves, outbox);
}

TEST(Reseal, OldBodyStaysWhenTheHeadCannotBeStored) {
    PouchWithItems p;
    const HeadDoc before = p.head(p.small);
    // Signatures allowed: the keyring and this computer's device record, then
    // the items in id order (the big one: three parts and a head); the
    // small item's head is the first to fail.
    p.keys->allow(p.small < p.big ? 3 : 7);
    p.m.run(p.m.pouch->setPassword(goodPassword()));
    EXPECT_EQ(p.m.keyring().gen, 2);
    EXPECT_TRUE(p.m.st().resealTo.has_value());
    EXPECT_EQ(p.head(p.small), before);  // still names the old body
    EXPECT_TRUE(p.hasFile(*before.body));
    EXPECT_EQ(p.m.countInOutboxDeletes(*before.body), 0u);
    // The copy sealed for the head that was not stored is gone again.
    EXPECT_EQ(p.orphans(), std::vector<std::string>{});

    p.keys->allow(1000);
    p.m.run(p.m.pouch->unlock("open"));
    EXPECT_FALSE(p.m.st().resealTo.has_value());
    EXPECT_EQ(p.head(p.small).valueGen, 2);
    EXPECT_FALSE(p.hasFile(*before.body));
    EXPECT_EQ(p.orphans(), std::vector<std::string>{});

    // Purged, no copy of its value is kept or sent anywhere.
    const std::string moved = *p.head(p.small).body;
    p.m.run(p.m.pouch->delete_(p.small));
    p.m.run(p.m.pouch->purge(p.small));
    EXPECT_FALSE(p.head(p.small).body);
    EXPECT_FALSE(p.hasFile(moved));
    EXPECT_EQ(p.m.countInOutboxDeletes(moved), 1u);
    EXPECT_EQ(p.orphans(), std::vector<std::string>{});
}

TEST(Reseal, EmptyPouchAndPurgedItems) {
    Machine m;
    m.start();
    m.run(m.pouch->createPouch());
    auto context = confirmed();
    EXPECT_TRUE(m.pouch->resealRecords(context.get()));
    EXPECT_FALSE(m.st().resealTo.has_value());

    // A purged head is never re-sealed.
    const std::string id = m.run(m.pouch->tuckIn(draftOf(ItemKind::note, "Note", "some words"))).head.id;
    HeadDoc purged = m.st().heads.at(id);
    purged.body.reset();
    purged.purgedAt = m.pouch->nowMs();
    m.st().heads[id] = purged;
    m.pouch->rotateKeyring(context.get(), PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                           Pouch::RecoveryChange::keep(), rootKeyIn(*m.keychain));
    const auto outbox = m.st().outboxSaves;
    EXPECT_TRUE(m.pouch->resealRecords(context.get()));
    EXPECT_EQ(m.st().heads.at(id), purged);
    EXPECT_EQ(m.st().outboxSaves, outbox);
}

}  // namespace
}  // namespace morvane::enginetest
