// Adding, changing and turning off the pouch password, and the passphrase
// the engine suggests.

#include <gtest/gtest.h>

#include "model/AppleAccountRecoveryKey.h"
#include "tests/engine/ItemTestSupport.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

// A machine with a freshly created pouch, so its keyring starts at generation 1. Creating the
// pouch may leave prompt reasons behind, so they are cleared and a test sees only those its own
// steps raise.
struct MadePouch {
    MadePouch() {
        m.start();
        m.run(m.pouch->createPouch());
        m.authenticator->reasons.clear();
    }
    // Asks for the current generation's key with no auth context, which works only while the
    // engine still holds keys in memory. Whatever is thrown counts as not held, so this tells
    // nothing about why a key could not be had.
    bool keysHeld() {
        try {
            m.pouch->generationKey(m.keyring().gen, nullptr);
            return true;
        } catch (...) {
            return false;
        }
    }
    Machine m;
};

TEST(SetPassword, WeakPasswordsAreRefusedBeforeAnyPrompt) {
    MadePouch p;
    // Sixteen equal letters are long enough but have no variety, and eleven varied characters fall
    // one short of the twelve the message asks for, so neither length nor variety is enough alone.
    const std::vector<std::pair<const char*, SecretBytes>> weak{
        {"one letter repeated", SecretBytes(std::string_view("aaaaaaaaaaaaaaaa"))},
        {"eleven characters", SecretBytes(std::string_view("Tr0ub4dor&3"))},
        {"empty", SecretBytes()},
    };
    for (const auto& [label, password] : weak) {
        SCOPED_TRACE(label);
        // Checked first so that the refusal below is known to come from strength and not from some
        // other precondition.
        ASSERT_FALSE(p.m.pouch->passwordStrength(password).acceptable());
        const PouchError e = p.m.failure(p.m.pouch->setPassword(password));
        EXPECT_EQ(e.code, PouchError::Code::invalid);
        EXPECT_EQ(textOf(e.message),
                  "That password is too easy to guess. Use at least 12 characters of several kinds, or the passphrase "
                  "Morvane suggests.");
    }
    EXPECT_TRUE(p.m.authenticator->reasons.empty());
    // Still the generation from creation: three refusals wrote no keyring.
    EXPECT_EQ(p.m.keyring().gen, 1);
    // The other tests set this password and expect success, so it has to pass the same check.
    ASSERT_TRUE(p.m.pouch->passwordStrength(goodPassword()).acceptable());
}

TEST(SetPassword, AddingThenChangingWritesNewGenerations) {
    MadePouch p;
    const std::string item =
        p.m.run(p.m.pouch->tuckIn(draftOf(ItemKind::key, "Key", "sk-live-0123456789abcdefghij"))).head.id;

    p.m.run(p.m.pouch->setPassword(goodPassword()));
    EXPECT_EQ(p.m.authenticator->reasons, std::vector<std::string>{"add a pouch password"});
    EXPECT_EQ(p.m.historyCount(HistoryLine::What::passwordAdded), 1u);
    // Copies, not references: the second change replaces the stored keyring, and the old salt and
    // kek are compared with the new ones further down.
    const Keyring first = p.m.keyring();
    const KeyringInner firstInner = p.m.inner();
    EXPECT_EQ(first.gen, 2);
    EXPECT_EQ(first.rev, 2);
    EXPECT_EQ(firstInner.mode, PouchKDF::Mode::pw);
    ASSERT_TRUE(firstInner.kdf.has_value());
    EXPECT_EQ(firstInner.kdf->params, Argon2Params::testing);
    EXPECT_EQ(firstInner.kdf->salt.size(), 16u);
    EXPECT_TRUE(p.m.pouch->state().passwordOn);
    EXPECT_EQ(p.m.st().heads.at(item).valueGen, 2);  // re-sealed
    EXPECT_FALSE(p.keysHeld());                      // wiped: no surface kept a confirmation

    // Without this the list would hold both reasons and the comparison below would fail.
    p.m.authenticator->reasons.clear();
    p.m.run(p.m.pouch->setPassword(goodPassword()));  // the same password again; the old one is not asked for
    EXPECT_EQ(p.m.authenticator->reasons, std::vector<std::string>{"change your pouch password"});
    EXPECT_EQ(p.m.historyCount(HistoryLine::What::passwordChanged), 1u);
    EXPECT_EQ(p.m.keyring().gen, 3);
    // The password is the same both times, so a salt that differs shows that each change draws a
    // new one instead of reusing what is stored.
    EXPECT_NE(p.m.inner().kdf->salt, firstInner.kdf->salt);
    EXPECT_NE(p.m.inner().kek, firstInner.kek);
    // This member still opens the pouch with its own device wrap, no password.
    auto context = confirmed();
    EXPECT_NO_THROW(p.m.pouch->generationKey(3, context.get()));
    EXPECT_EQ(p.m.pouch->setup(), PouchSetup::ready);
}

TEST(SetPassword, LockModeDecidesWhetherKeysOutliveTheOperation) {
    for (const LockMode mode : {LockMode::withMac, LockMode::always}) {
        SCOPED_TRACE(static_cast<int>(mode));
        MadePouch p;
        // Unlocking under the window surface leaves a reusable confirmation. The test above never
        // does this, which is why its keys are gone after the change.
        p.m.run(withSurface(PouchSurface::window, p.m.pouch->unlock("look")));
        ASSERT_TRUE(p.m.pouch->reusableAuthContext());
        // Set after the unlock, so both passes unlock alike and only setPassword meets the mode
        // under test.
        p.m.st().settings.lockMode = mode;
        p.m.run(p.m.pouch->setPassword(goodPassword()));
        // With withMac the keys are expected to remain; with always they must be gone although the
        // confirmation was reusable a moment before.
        EXPECT_EQ(p.keysHeld(), mode != LockMode::always);
    }
}

TEST(RemovePassword, RefusalsAndTurningItOff) {
    MadePouch p;
    // No password yet: refused before any prompt.
    PouchError e = p.m.failure(p.m.pouch->removePassword(goodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message), "Morvane can't use that here. Nothing changed.");
    EXPECT_TRUE(p.m.authenticator->reasons.empty());

    const std::string item =
        p.m.run(p.m.pouch->tuckIn(draftOf(ItemKind::key, "Key", "sk-live-0123456789abcdefghij"))).head.id;
    p.m.run(p.m.pouch->setPassword(goodPassword()));
    // Drops the reason from adding the password, so the empty list below speaks for the removal
    // alone.
    p.m.authenticator->reasons.clear();

    // A wrong password: authFailed, no prompt.
    e = p.m.failure(p.m.pouch->removePassword(otherGoodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::authFailed);
    // The password is checked before the person is asked for anything, so a wrong one never raises
    // a prompt.
    EXPECT_TRUE(p.m.authenticator->reasons.empty());

    // An Apple Account recovery key in Recently Deleted blocks it; purged, it does not.
    HeadDoc kept = p.m.st().heads.at(item);
    // The head is edited straight in the state instead of going through a delete. The untouched
    // copy in kept is put back at the end so the value can be opened.
    HeadDoc marked = kept;
    marked.appleRecovery = true;
    marked.deletedAt = p.m.pouch->nowMs();
    p.m.st().heads[item] = marked;
    e = p.m.failure(p.m.pouch->removePassword(goodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message),
              "Your pouch keeps an Apple Account recovery key, which needs the pouch password. Delete it for good "
              "(Recently Deleted too), then turn the password off.");
    // The recovery mark and deletion time stay set; the purge time alone lifts the block.
    marked.purgedAt = p.m.pouch->nowMs();
    p.m.st().heads[item] = marked;

    // Generation 2 here, one from creation and one from setPassword. The refused removals added
    // none, so a successful one must give 3.
    const std::int64_t gen = p.m.keyring().gen;
    p.m.run(p.m.pouch->removePassword(goodPassword()));
    EXPECT_EQ(p.m.authenticator->reasons, std::vector<std::string>{"turn off your pouch password"});
    EXPECT_EQ(p.m.keyring().gen, gen + 1);
    EXPECT_EQ(p.m.inner().mode, PouchKDF::Mode::nopw);
    EXPECT_FALSE(p.m.inner().kdf.has_value());
    EXPECT_EQ(p.m.historyCount(HistoryLine::What::passwordRemoved), 1u);
    EXPECT_FALSE(p.m.pouch->state().passwordOn);
    // No re-seal: the item stays on the generation it was sealed for, and still opens.
    p.m.st().heads[item] = kept;
    // The item was sealed again when the password was added, so it sits at generation 2 while the
    // keyring is now at 3.
    EXPECT_EQ(kept.valueGen, gen);
    auto context = confirmed();
    // Opening works only if the key of the earlier generation can still be reached after the
    // keyring moved on. Removal must not drop old generations while items are sealed under them.
    SecretBytes value = p.m.pouch->openValue(kept, context.get());
    EXPECT_TRUE(value.equalBytes(SecretBytes(std::string_view("sk-live-0123456789abcdefghij"))));
    value.wipe();
}

// The password is checked before the prompt and the keyring is written after it, so the engine
// must notice a keyring that moved in between. Otherwise the removal would undo a change made by
// somebody else.
TEST(RemovePassword, APasswordChangedWhileThePromptIsUpIsRefusedAsBusy) {
    Machine m;
    m.prompt = std::make_shared<PromptWithHook>(m.authenticator);
    m.start();
    m.run(m.pouch->createPouch());
    m.run(m.pouch->setPassword(goodPassword()));
    const std::int64_t gen = m.keyring().gen;
    // Another change of the password lands meanwhile: the password checked
    // before the prompt is no longer the pouch's.
    m.prompt->during = [&] {
        // Rotates the keyring directly with a random key standing where a password's derived key
        // would go. Calling setPassword here would raise a second prompt inside the first.
        SecretBytes key = m.pouch->random().secret(32);
        const KeyringKDF kdf{Argon2Params::testing, m.pouch->random().bytes(16)};
        m.pouch->rotateKeyring(confirmed().get(), PouchKDF::Mode::pw, &key, kdf, std::nullopt,
                               Pouch::RecoveryChange::keep(), rootKeyIn(*m.keychain));
        key.wipe();
    };
    const PouchError e = m.failure(m.pouch->removePassword(goodPassword()));
    // The password given was right when it was checked, so the answer is busy and not authFailed.
    EXPECT_EQ(e.code, PouchError::Code::busy);
    EXPECT_EQ(m.inner().mode, PouchKDF::Mode::pw);
    // From 2 to 3 by the hook. A removal that went through as well would make it 4 and leave the
    // mode at nopw.
    EXPECT_EQ(m.keyring().gen, gen + 1) << "only the other change";
    EXPECT_EQ(m.historyCount(HistoryLine::What::passwordRemoved), 0u);
}

TEST(SuggestedPassword, SixListWordsNewEachTime) {
    MadePouch p;
    auto first = p.m.pouch->suggestedPassword();
    auto second = p.m.pouch->suggestedPassword();
    // Both results can be empty, so they are tested before being dereferenced below.
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(first->equalBytes(*second));
    // Counts inside the callback, so the passphrase is never copied out of its secret buffer.
    const std::size_t dashes =
        first->withBytes([](auto b) { return static_cast<std::size_t>(std::count(b.begin(), b.end(), '-')); });
    // Six words joined by single dashes have five between them.
    EXPECT_EQ(dashes, 5u);
    // The refusal for weak passwords recommends this passphrase, so setPassword's own strength
    // check has to accept it.
    EXPECT_TRUE(p.m.pouch->passwordStrength(*first).acceptable());
}

}  // namespace
}  // namespace morvane::enginetest
