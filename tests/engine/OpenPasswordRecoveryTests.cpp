// Opening a pouch on a new machine with the pouch password or the recovery
// key, and the bounds on the password cost a keyring may ask for.

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>

#include "PouchCore/Crypto/RecoveryWords.h"
#include "model/CoreError.h"
#include "tests/engine/KeysTestSupport.h"

namespace morvane::enginetest {
namespace {

// The words rewritten byte by byte, through a scratch buffer that is wiped.
template <class Fn>
SecretBytes rewritten(const SecretBytes& words, Fn fn) {
    // The scratch copies are plain vectors, which do not clear themselves when freed, so both have
    // to be wiped by hand below.
    std::vector<std::uint8_t> in = words.withBytes([](auto b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
    std::vector<std::uint8_t> out = fn(in);
    // This has to come before the wipes: result is built from the bytes in out, and wiping first
    // would make it all zeros.
    SecretBytes result{std::span<const std::uint8_t>(out)};
    secureZero(in.data(), in.size());
    secureZero(out.data(), out.size());
    return result;
}

// The bytes are unsigned, so each value is one std::toupper may be given; a negative char would be
// undefined behaviour there. Spaces come through unchanged.
std::vector<std::uint8_t> upperCase(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out = in;
    for (auto& c : out) c = static_cast<std::uint8_t>(std::toupper(c));
    return out;
}
// Keeps the first four letters of each word and every space. inWord counts the letters since the
// last space, and the post-increment lets through counts 0 to 3: "abandon able" becomes "aban
// able". A word of four letters or fewer stays whole.
std::vector<std::uint8_t> fourLetterPrefixes(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out;
    std::size_t inWord = 0;
    for (auto c : in) {
        if (c == ' ') {
            inWord = 0;
            out.push_back(c);
        } else if (inWord++ < 4) {
            out.push_back(c);
        }
    }
    return out;
}
// Adds the clutter of a careless paste: a blank and a newline in front, a comma and two blanks for
// each space, a full stop at the end. "abandon ability" becomes blank, newline, "abandon,
// ability.". The letters themselves and their order do not change.
std::vector<std::uint8_t> punctuated(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out{' ', '\n'};
    for (auto c : in) {
        if (c == ' ') {
            out.insert(out.end(), {',', ' ', ' '});
        } else {
            out.push_back(c);
        }
    }
    out.push_back('.');
    return out;
}
// Swaps everything before the first space for "zzzzq" and copies on from that space, so the number
// of words stays the same and only the first one is wrong. The first four letters are already no
// real beginning of a word, so accepting four-letter prefixes cannot rescue it.
std::vector<std::uint8_t> firstWordMisspelt(const std::vector<std::uint8_t>& in) {
    std::vector<std::uint8_t> out{'z', 'z', 'z', 'z', 'q'};
    auto space = std::find(in.begin(), in.end(), ' ');
    out.insert(out.end(), space, in.end());
    return out;
}

// A pouch made on A, with a password and a recovery key when asked.
struct PouchWithA {
    // The order matters: the pouch has to exist first, and the password is set before the recovery
    // key is made, because making the key then takes that password. Without recovery, words keeps
    // its default value and must not be used to open anything.
    explicit PouchWithA(bool password, bool recovery) : a(synced, "Alpha") {
        a.start();
        a.run(a.pouch->createPouch());
        if (password) a.run(a.pouch->setPassword(goodPassword()));
        if (recovery) {
            words = a.run(a.pouch->makeRecoveryKey(password ? std::optional<SecretBytes>(goodPassword())
                                                            : std::nullopt));
        }
    }
    // Must stay declared above a: members are initialised in declaration order, and the
    // constructor hands synced to the machine.
    std::shared_ptr<MemorySyncedKeychain> synced = std::make_shared<MemorySyncedKeychain>();
    Machine a;
    SecretBytes words;
};

TEST(OpenWithPassword, ThirdMachineJoinsOnlyWithThePassword) {
    PouchWithA pouch(true, false);
    // Sharing A's synced keychain gives C the root key. That is why setup asks for the password
    // here and not for the recovery key, as it does on a machine with a keychain of its own.
    Machine c(pouch.synced, "Charlie");
    c.start();
    c.receiveCandidate(pouch.a);
    c.pouch->refreshSetup();
    EXPECT_TRUE(runMainUntil(c.executor, [&] { return c.pouch->setup() == PouchSetup::needsPassword; }));
    // The join at start and createPouch do not get past the password.
    c.run(c.pouch->createPouch());
    EXPECT_EQ(c.pouch->setup(), PouchSetup::needsPassword);

    // Wrong passwords: refused each time, nothing remembered or changed.
    const auto candidate = c.st().candidate;
    const auto seq = c.pouch->seq();
    // Repeated so that an earlier refusal is shown not to alter the answer to a later one.
    for (int i = 0; i < 3; ++i) {
        const PouchError e = c.failure(c.pouch->openWithPassword(otherGoodPassword()));
        EXPECT_EQ(e.code, PouchError::Code::authFailed);
        EXPECT_EQ(textOf(e.message), "That isn't your pouch password. Try again, or use your recovery key.");
    }
    EXPECT_EQ(c.st().candidate, candidate);
    EXPECT_FALSE(c.pouch->trusted().has_value());
    EXPECT_EQ(c.pouch->seq(), seq);  // nothing saved

    SecretBytes typed = goodPassword();
    c.run(c.pouch->openWithPassword(typed));
    EXPECT_EQ(c.pouch->setup(), PouchSetup::ready);
    EXPECT_FALSE(c.st().candidate.has_value());
    EXPECT_TRUE(c.inner().device(c.id()).has_value());
    EXPECT_EQ(c.keyring().gen, pouch.a.keyring().gen);
    // Joining adds this machine to the keyring as one new revision within the same generation: if
    // A holds rev 2, C now holds rev 3 and gen is equal on both.
    EXPECT_EQ(c.keyring().rev, pouch.a.keyring().rev + 1);
    // The caller's buffer is the caller's: the engine wiped only its copy.
    EXPECT_TRUE(typed.equalBytes(goodPassword()));
    // The state was saved.
    c.start();
    // No password was typed after this second start, so being ready rests on what the join stored.
    EXPECT_EQ(c.pouch->setup(), PouchSetup::ready);
}

// Three things openWithPassword needs, each taken away in turn: a keyring to open, a password on
// it, and the root key on this machine. The first two refusals share the code invalid, so only the
// message tells them apart; the third is locked, because waiting can cure it.
TEST(OpenWithPassword, RefusalsBeforeAnyStretching) {
    PouchWithA withoutPassword(false, false);
    Machine c(withoutPassword.synced);
    c.start();
    // No keyring at all.
    PouchError e = c.failure(c.pouch->openWithPassword(goodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message), "There's no pouch on this computer yet. Open Morvane to make one.");
    // A pouch without a password.
    c.receiveCandidate(withoutPassword.a);
    e = c.failure(c.pouch->openWithPassword(goodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message), "Morvane can't use that here. Nothing changed.");
    // No root key on this machine.
    Machine d;
    d.start();
    PouchWithA withPassword(true, false);
    d.receiveCandidate(withPassword.a);
    e = d.failure(d.pouch->openWithPassword(goodPassword()));
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(textOf(e.message), "Your pouch is on its way from the cloud. Try again in a moment.");
}

TEST(OpenWithPassword, KeyringChangedDuringTheStretchIsNotJoined) {
    PouchWithA pouch(true, false);
    Machine c(pouch.synced);
    c.start();
    c.receiveCandidate(pouch.a);
    HeldStretch held;
    // Installed before the open is spawned, so that the stretching is caught and stays held until
    // release().
    c.pouch->setPasswordStretch(held.stretch());
    std::optional<Outcome<void>> outcome;
    // Spawned and not run, because the test must go on while the open is still waiting; its result
    // lands in outcome later.
    spawn(c.executor, c.pouch->openWithPassword(goodPassword()), [&outcome](Outcome<void> o) { outcome = o; });
    ASSERT_TRUE(held.waitUntilStarted(c.executor)) << "the stretching did not start on its worker";
    ASSERT_FALSE(outcome.has_value());
    // Meanwhile the password changes on A and the new keyring arrives here;
    // only then does the stretching finish.
    pouch.a.run(pouch.a.pouch->setPassword(otherGoodPassword()));
    // Has to arrive before release(): the open then resumes with a key stretched for the first
    // keyring while the candidate is already the second.
    c.receiveCandidate(pouch.a);
    held.release();
    // Bounds the wait in real time, so an open that never ends fails the assertion below and does
    // not hang the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!outcome && std::chrono::steady_clock::now() < deadline) {
        // The worker's result is picked up on the main queue, so the loop has to drain it; waiting
        // alone would never set outcome.
        c.executor.waitForWork(std::chrono::milliseconds(100));
        c.executor.drain();
    }
    ASSERT_TRUE(outcome.has_value());
    // value() throws the stored failure, so reaching the line after it means the open succeeded.
    try {
        outcome->value();
        ADD_FAILURE() << "joined a keyring the password was not stretched for";
    } catch (const PouchError& e) {
        // Not authFailed: the password was right for the keyring it was stretched for, and the
        // keyring changed underneath it.
        EXPECT_EQ(e.code, PouchError::Code::busy);
    }
    EXPECT_FALSE(c.pouch->trusted().has_value());
}

TEST(OpenWithRecoveryKey, TypedWordsOpenOnAMachineWithoutTheRootKey) {
    PouchWithA pouch(true, true);
    // Plain function pointers are enough: the lambda captures nothing, so it converts to the same
    // pointer type as the helpers.
    const auto variants = std::vector<std::pair<const char*, std::vector<std::uint8_t> (*)(const std::vector<std::uint8_t>&)>>{
        {"exact", [](const std::vector<std::uint8_t>& in) { return in; }},
        {"upper case", &upperCase},
        {"four-letter prefixes", &fourLetterPrefixes},
        {"blanks and punctuation", &punctuated},
    };
    for (const auto& [label, fn] : variants) {
        SCOPED_TRACE(label);
        Machine d;  // its own synced keychain: no root key
        d.start();
        d.receiveCandidate(pouch.a);
        d.pouch->refreshSetup();
        // The pouch has a password, yet the missing root key decides what is asked for: the
        // password alone could not open it here.
        EXPECT_EQ(d.pouch->setup(), PouchSetup::needsRecoveryKey);
        d.run(d.pouch->openWithRecoveryKey(rewritten(pouch.words, fn)));
        EXPECT_EQ(d.pouch->setup(), PouchSetup::ready);
        // The root key is now in this machine's keychain, recovered from the words alone, and must
        // equal A's byte for byte.
        auto root = d.rootKey();
        ASSERT_TRUE(root.has_value());
        EXPECT_TRUE(root->equalBytes(*pouch.a.rootKey()));
        EXPECT_TRUE(d.inner().device(d.id()).has_value());
        // No password was needed although the pouch has one.
        EXPECT_EQ(d.inner().mode, PouchKDF::Mode::pw);
    }
}

TEST(OpenWithRecoveryKey, WrongWords) {
    PouchWithA pouch(false, true);
    // One machine serves all the cases, so each refusal must leave no root key and nothing
    // trusted; the next case starts from that state.
    Machine d;
    d.start();
    d.receiveCandidate(pouch.a);
    struct Case {
        const char* label;
        SecretBytes words;
        PouchError::Code code;
        const char* message;
    };
    KSystemRandom random;
    // The codes separate two stages. Words that cannot be read as a key are invalid whatever the
    // pouch; a well-formed key made from 32 random bytes passes that stage and is refused only
    // when tried on this pouch, hence authFailed.
    const std::vector<Case> cases{
        {"misspelt", rewritten(pouch.words, &firstWordMisspelt), PouchError::Code::invalid,
         "The words don't add up; one may be mistyped. Check each word and try again."},
        {"twenty-three words", SecretBytes(std::string_view("abandon ability able")), PouchError::Code::invalid,
         "The words don't add up; one may be mistyped. Check each word and try again."},
        {"another pouch's key", recoveryWords(random.secret(32)), PouchError::Code::authFailed,
         "Those words don't open this pouch. Check that it's the recovery key for this pouch."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const PouchError e = d.failure(d.pouch->openWithRecoveryKey(c.words));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(textOf(e.message), c.message);
        EXPECT_FALSE(d.rootKey().has_value());
        EXPECT_FALSE(d.pouch->trusted().has_value());
    }
}

TEST(OpenWithRecoveryKey, ADifferentRootKeyIsReplacedOnlyWhenConfirmed) {
    PouchWithA pouch(false, true);
    Machine d;
    const SecretBytes other = KSystemRandom().secret(32);
    // Written before start, so the machine already holds a root key of its own that differs from
    // the pouch's.
    d.keychain->write(KeychainItem::root(), other);
    d.start();
    d.receiveCandidate(pouch.a);
    const PouchError e = d.failure(d.pouch->openWithRecoveryKey(pouch.words, false));
    EXPECT_EQ(e.code, PouchError::Code::confirmNeeded);
    EXPECT_TRUE(d.rootKey()->equalBytes(other));
    EXPECT_FALSE(d.pouch->trusted().has_value());

    // The same words and the same candidate as before; only the confirmation differs, so the
    // refusal must have used up neither.
    d.run(d.pouch->openWithRecoveryKey(pouch.words, true));
    EXPECT_TRUE(d.rootKey()->equalBytes(*pouch.a.rootKey()));
    EXPECT_EQ(d.pouch->setup(), PouchSetup::ready);
}

TEST(PasswordCost, FloorAndMaximumOfTheKeyringsKdfRecord) {
    Machine m;
    m.adjust = [](PouchEnvironment& env) { env.minimumPasswordParams = Argon2Params::floor; };
    m.start();
    const Argon2Params most = Pouch::maximumPasswordParams;
    // With the pouch preset at 256 MiB, the maximum is 1 GiB, or 1048576 KiB.
    EXPECT_EQ(most.memoryKiB, 4 * Argon2Params::pouch.memoryKiB);
    struct Case {
        const char* label;
        PouchKDF::Mode mode;
        std::optional<Argon2Params> params;
        bool acceptable;
    };
    // The rows around a bound move one field by a single step and keep the others acceptable, so a
    // wrong verdict points at one check: 65535 KiB, 3 passes, 4 lanes fails on memory alone. The
    // last row asks for 2^40 KiB, which is 1024 TiB; it is written as a 64-bit shift because a
    // 32-bit int would overflow.
    const std::vector<Case> cases{
        {"no password, no record", PouchKDF::Mode::nopw, std::nullopt, true},
        {"password without a record", PouchKDF::Mode::pw, std::nullopt, false},
        {"the floor", PouchKDF::Mode::pw, Argon2Params::floor, true},
        {"the pouch preset", PouchKDF::Mode::pw, Argon2Params::pouch, true},
        {"the maximum", PouchKDF::Mode::pw, most, true},
        {"memory below the floor", PouchKDF::Mode::pw, Argon2Params{65535, 3, 4}, false},
        {"passes below the floor", PouchKDF::Mode::pw, Argon2Params{65536, 2, 4}, false},
        {"lanes below the floor", PouchKDF::Mode::pw, Argon2Params{65536, 3, 3}, false},
        {"memory above the maximum", PouchKDF::Mode::pw, Argon2Params{most.memoryKiB + 1, 3, 4}, false},
        {"passes above the maximum", PouchKDF::Mode::pw, Argon2Params{65536, most.iterations + 1, 4}, false},
        {"lanes above the maximum", PouchKDF::Mode::pw, Argon2Params{65536, 3, most.parallelism + 1}, false},
        {"terabytes", PouchKDF::Mode::pw, Argon2Params{std::int64_t{1} << 40, 3, 4}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        KeyringInner inner;
        inner.mode = c.mode;
        // Without params the record stays absent, so the first two rows differ in mode alone: no
        // record is fine without a password and refused with one. The sixteen bytes are the same
        // in each row, leaving the cost as the only difference.
        if (c.params) inner.kdf = KeyringKDF{*c.params, std::vector<std::uint8_t>(16, 7)};
        EXPECT_EQ(m.pouch->kdfAcceptable(inner), c.acceptable);
    }
    // The stretching itself refuses a cost above the maximum before taking memory.
    const PouchError e = m.failure(m.pouch->stretchPassword(goodPassword(), Argon2Params{std::int64_t{1} << 40, 3, 4},
                                                            std::vector<std::uint8_t>(16, 7)));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(textOf(e.message),
              "This pouch's password settings go beyond what Morvane allows, so it wasn't tried. Nothing changed.");
}

// Argon2id with the pouch's own cost (256 MiB, 3 passes, 4 lanes), once to
// set the password and once to open with it; the main thread keeps serving
// while the stretching runs.
TEST(OpenWithPassword, PouchCostRunsOffTheMainThread) {
    auto synced = std::make_shared<MemorySyncedKeychain>();
    // Used by both machines, so that A sets the password at the full cost and C accepts and
    // repeats it.
    const auto live = [](PouchEnvironment& env) {
        env.passwordParams = Argon2Params::pouch;
        env.minimumPasswordParams = Argon2Params::floor;
    };
    Machine a(synced, "Alpha");
    a.adjust = live;
    a.start();
    a.run(a.pouch->createPouch());
    HeldStretch held;
    a.pouch->setPasswordStretch(held.stretch());
    std::optional<Outcome<void>> setOutcome;
    spawn(a.executor, a.pouch->setPassword(goodPassword()), [&](Outcome<void> o) { setOutcome = o; });
    ASSERT_TRUE(held.waitUntilStarted(a.executor)) << "the stretching did not start on its worker";
    EXPECT_FALSE(setOutcome.has_value());
    // Read while the worker is held, so an answer here shows that the main thread is not waiting
    // for the stretching.
    EXPECT_EQ(a.pouch->state().setup, PouchSetup::ready);  // the main thread answers meanwhile
    held.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!setOutcome && std::chrono::steady_clock::now() < deadline) {
        a.executor.waitForWork(std::chrono::milliseconds(200));
        a.executor.drain();
    }
    ASSERT_TRUE(setOutcome.has_value());
    // Throws if setting the password failed, which ends the test with the real error before the
    // keyring's record is read.
    setOutcome->value();
    // The cost is written into the keyring, where another machine finds what to stretch the
    // password with.
    EXPECT_EQ(a.inner().kdf->params, Argon2Params::pouch);

    Machine c(synced, "Charlie");
    c.adjust = live;
    c.start();
    c.receiveCandidate(a);
    // Given the same 300 seconds as the loop above, since this open repeats the full-cost
    // stretching.
    c.runFor(c.pouch->openWithPassword(goodPassword()), std::chrono::seconds(300));
    EXPECT_EQ(c.pouch->setup(), PouchSetup::ready);
}

}  // namespace
}  // namespace morvane::enginetest
