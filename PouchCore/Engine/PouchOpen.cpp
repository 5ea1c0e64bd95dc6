// Opening a pouch with what only its owner has: the pouch password or the
// 24-word recovery key. Also the keys taken up at start for a pouch without
// a password, and the password stretching, which runs on a worker thread so
// the main thread never waits for Argon2id.

#include "PouchCore/Crypto/RecoveryWords.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "model/CoreError.h"

namespace morvane {

using namespace keyMessages;

namespace {

bool aboveMaximum(const Argon2Params& p) {
    const Argon2Params& most = Pouch::maximumPasswordParams;
    return p.memoryKiB > most.memoryKiB || p.iterations > most.iterations || p.parallelism > most.parallelism;
}

}  // namespace

// ---------------------------------------------------------------- stretching

Task<SecretBytes> Pouch::stretchPassword(SecretBytes password, Argon2Params params, std::vector<std::uint8_t> salt) {
    if (aboveMaximum(params)) {
        log("a password cost above the maximum was refused");
        throw passwordCostTooHigh();
    }
    if (!mainExecutor_) {
        log("no main executor for the password stretching");
        throw itemMessages::couldNotDoThat();
    }
    // The worker keeps its own handle on the password buffer; the caller
    // wipes it once the result is back.
    auto work = [stretch = passwordStretch_, password, params, salt = std::move(salt)]() {
        return stretch(password, salt, params);
    };
    Task<SecretBytes> stretching = runOnWorker(*mainExecutor_, std::move(work), "mv-stretch");
    co_return co_await std::move(stretching);
}

void Pouch::setPasswordStretch(PasswordStretch stretch) {
    passwordStretch_ = stretch ? std::move(stretch) : PasswordStretch(&PouchKDF::passwordKey);
}

// ---------------------------------------------------------------- the password

void Pouch::refuseIfKeyringToJoinChanged(const Bytes& source, const PouchLogLine& line) const {
    if (forgotten_) throw PouchError(PouchError::Code::busy);
    const std::optional<Bytes>& now = s_.candidate ? s_.candidate : s_.keyring;
    if (!now || *now != source) {
        log(line);
        throw PouchError(PouchError::Code::busy);
    }
}

Task<void> Pouch::openWithPassword(SecretBytes password) {
    auto self = shared_from_this();
    SecretBytes copy = password.copy();
    WipeOnExit copyWipe{copy};
    SecretBytes root;
    WipeOnExit rootWipe{root};
    SecretBytes passwordKey;
    WipeOnExit passwordKeyWipe{passwordKey};
    SecretBytes kek;
    WipeOnExit kekWipe{kek};
    SecretBytes pouchKey;
    WipeOnExit pouchKeyWipe{pouchKey};
    try {
        const std::optional<Bytes> source = s_.candidate ? s_.candidate : s_.keyring;
        if (!source) throw noPouchYet(PouchError::Code::invalid);
        std::optional<Keyring> keyring;
        try {
            keyring = Keyring::parse(*source);
        } catch (...) {
            throw noPouchYet(PouchError::Code::invalid);
        }

        root = co_await rootKeyOrOnItsWay();

        std::optional<KeyringInner> inner;
        try {
            inner = keyring->openInner(root);
        } catch (...) {
            throw onItsWay(PouchError::Code::invalid);
        }
        if (inner->mode != PouchKDF::Mode::pw || !inner->kdf) throw cannotUseThat();
        if (aboveMaximum(inner->kdf->params)) throw passwordCostTooHigh();
        if (!kdfAcceptable(*inner)) throw cannotUseThat();

        passwordKey = co_await stretchPassword(copy, inner->kdf->params, inner->kdf->salt);
        const JoinKeys keys = co_await joinKeysReady();

        // Other work ran during the stretching and the keyring's reads: join
        // only the keyring the password was stretched for.
        refuseIfKeyringToJoinChanged(*source, "the keyring changed while the password was stretched");

        kek = PouchKDF::kek(root, &passwordKey, keyring->pouchId);
        try {
            pouchKey = keyring->openPouchKey(kek, *inner);
        } catch (...) {
            throw wrongPassword();
        }
        joinKeyring(*keyring, *inner, pouchKey, root, keys);

        refreshSetup();
        saveState();
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state});
        scheduleSync();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// ---------------------------------------------------------------- the recovery key

Task<void> Pouch::openWithRecoveryKey(SecretBytes recoveryKey) {
    co_await openWithRecoveryKey(std::move(recoveryKey), false);
}

Task<void> Pouch::openWithRecoveryKey(SecretBytes words, bool replacingRoot) {
    auto self = shared_from_this();
    SecretBytes copy = words.copy();
    WipeOnExit copyWipe{copy};
    SecretBytes recoveryKey;
    WipeOnExit recoveryWipe{recoveryKey};
    SecretBytes pouchKey;
    WipeOnExit pouchKeyWipe{pouchKey};
    SecretBytes root;
    WipeOnExit rootWipe{root};
    try {
        const std::optional<Bytes> source = s_.candidate ? s_.candidate : s_.keyring;
        if (!source) throw noPouchYet(PouchError::Code::invalid);
        std::optional<Keyring> keyring;
        try {
            keyring = Keyring::parse(*source);
        } catch (...) {
            throw noPouchYet(PouchError::Code::invalid);
        }
        try {
            recoveryKey = recoveryKeyFromWords(copy);
        } catch (...) {
            throw wordsDontAddUp();
        }
        try {
            pouchKey = keyring->openRecoveryWrap(recoveryKey);
        } catch (...) {
            throw wordsDontOpen();
        }
        root = keyring->openRootWrap(pouchKey);
        const KeyringInner inner = keyring->openInner(root);
        if (inner.kdf && aboveMaximum(inner.kdf->params)) throw passwordCostTooHigh();
        if (!kdfAcceptable(inner)) throw cannotUseThat();

        // The keychain's root key must be the pouch's: read on the keyring's
        // worker, with this machine's keys for the join. It is put in place
        // (when missing or, asked to, different) only once the keyring record
        // the words opened is known to be still the one to join: an opening
        // refused as busy leaves the keychain as it was, not holding a root
        // key the pouch may not use (which every computer sharing the
        // keychain would then find).
        auto inKeychain = std::make_shared<std::optional<SecretBytes>>();
        // Named before it is awaited (see createPouch).
        std::function<void()> readRoot = [this, self, inKeychain] { *inKeychain = readRootKey(); };
        WipeOptionalOnExit inKeychainWipe{*inKeychain};
        co_await onKeyringWorker(std::move(readRoot));
        const JoinKeys keys = co_await joinKeysReady();
        // Other work ran while the keyring was asked: join only the keyring
        // the words opened.
        refuseIfKeyringToJoinChanged(*source, "the keyring record changed while the keyring was read");
        const bool missing = !inKeychain->has_value();
        if (!missing && !(*inKeychain)->equalBytes(root)) {
            if (!replacingRoot) throw differentRootKey();
        }
        if (missing || !(*inKeychain)->equalBytes(root)) {
            auto pouchRoot = std::make_shared<SecretBytes>(root.copy());
            WipeOnExit pouchRootWipe{*pouchRoot};
            std::function<void()> settleRoot = [this, self, pouchRoot, replacingRoot, missing] {
                if (!missing) {
                    env_.keychain->write(KeychainItem::root(), *pouchRoot);
                    return;
                }
                try {
                    env_.keychain->add(KeychainItem::root(), *pouchRoot);
                } catch (const CoreError& e) {
                    // Another computer's arrived meanwhile: the same key is
                    // fine; another is replaced only when asked to.
                    if (e.code() != "exists") throw pouchErrorFrom(std::current_exception());
                    const PouchError addError = pouchErrorFrom(std::current_exception());
                    std::optional<SecretBytes> again = readRootKey();
                    WipeOptionalOnExit againWipe{again};
                    if (!again) throw addError;
                    if (again->equalBytes(*pouchRoot)) return;
                    if (!replacingRoot) throw differentRootKey();
                    env_.keychain->write(KeychainItem::root(), *pouchRoot);
                } catch (...) {
                    throw pouchErrorFrom(std::current_exception());
                }
            };
            co_await onKeyringWorker(std::move(settleRoot));
            // A record that came while the key was written is not joined
            // (the key written stays: it is the pouch the words opened).
            refuseIfKeyringToJoinChanged(*source, "the keyring record changed while the root key was stored");
        }

        joinKeyring(*keyring, inner, pouchKey, root, keys);

        refreshSetup();
        saveState();
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state});
        scheduleSync();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    co_return;
}

// ---------------------------------------------------------------- keys at start

Task<void> Pouch::loadKeysAtStart() {
    const auto wanted = [this] {
        return trusted_ && s_.names.count(std::to_string(trusted_->keyring.gen)) == 0 &&
               trusted_->inner.mode == PouchKDF::Mode::nopw;
    };
    if (!wanted()) co_return;
    std::optional<SecretBytes> root;
    try {
        root = co_await rootKeyOffMain();
    } catch (...) {
        co_return;
    }
    if (!root) co_return;
    // The engine stopped while the keyring answered: nothing is taken up.
    if (stopped_ || forgotten_) {
        root->wipe();
        co_return;
    }
    SecretBytes kek;
    SecretBytes pouchKey;
    try {
        // The keyring read took a while: the keys may be there by now.
        if (wanted()) {
            kek = PouchKDF::kek(*root, nullptr, trusted_->keyring.pouchId);
            pouchKey = trusted_->keyring.openPouchKey(kek, trusted_->inner);
            storeGenerationKeys(pouchKey, trusted_->keyring, trusted_->inner);
        }
    } catch (...) {
    }
    pouchKey.wipe();
    kek.wipe();
    root->wipe();
}

}  // namespace morvane
