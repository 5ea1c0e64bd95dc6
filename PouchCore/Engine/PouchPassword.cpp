// The pouch password: adding, changing and turning it off (each a keyring
// rotation), the passphrase the engine suggests, and checking a typed
// password against the trusted keyring.

#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/Pouch.h"
#include "model/AppleAccountRecoveryKey.h"

namespace morvane {

using namespace keyMessages;

// ---------------------------------------------------------------- shared ends

void Pouch::finishKeyChange(PouchSurface surface) {
    // Shared tail of setPassword and removePassword. It runs after the rotation and the history
    // line, because saveState has to store both, and flushOutbox comes after the state is saved.
    refreshSetup();
    saveState();
    flushOutbox();
    // With the lock mode set to always, nothing stays open after the change: the surface's session
    // ends and the keys are wiped before listeners are told.
    if (s_.settings.lockMode == LockMode::always) {
        session(surface)->end(false);
        wipeKeys();
    }
    notify(PouchChange{PouchChange::state, PouchChange::history, PouchChange::items});
    scheduleSync();
}

// Runs after a key change whether it succeeded or failed, so it must cope with a null context. The
// keys stay in memory only while a reusable authentication context still exists; otherwise they
// are wiped here.
void Pouch::endKeyOperation(const std::shared_ptr<AuthContext>& context) {
    if (context) context->invalidate();
    if (!reusableAuthContext()) wipeKeys();
}

// ---------------------------------------------------------------- strength and suggestion

PasswordStrength Pouch::passwordStrength(const SecretBytes& password) { return PasswordStrength::estimate(password); }

// A failure while drawing the passphrase becomes nullopt, so the caller has to manage without a
// suggestion and never sees an exception from here.
std::optional<SecretBytes> Pouch::suggestedPassword() {
    try {
        return suggestedPassphrase(*random_, 6);
    } catch (...) {
        return std::nullopt;
    }
}

// ---------------------------------------------------------------- checking

Task<SecretBytes> Pouch::checkPassword(SecretBytes password) {
    // Returns the stretched key once it has proved itself: combined with the root key it must give
    // a key-encryption key that opens the pouch key in the current keyring. The caller owns the
    // result and wipes it, as removePassword does. The self pointer keeps the pouch alive while
    // the coroutine is suspended.
    auto self = shared_from_this();
    if (!trusted_ || !trusted_->inner.kdf) throw cannotUseThat();
    const KeyringKDF kdf = *trusted_->inner.kdf;
    // The costs are read from the keyring, so each one is compared with its ceiling before
    // stretchPassword spends any memory or time on it. A value equal to the ceiling passes; one
    // above it is refused.
    if (kdf.params.memoryKiB > maximumPasswordParams.memoryKiB ||
        kdf.params.iterations > maximumPasswordParams.iterations ||
        kdf.params.parallelism > maximumPasswordParams.parallelism)
        throw passwordCostTooHigh();
    if (!kdfAcceptable(trusted_->inner)) throw cannotUseThat();
    // The keyring as it is now: the stretched key is checked against it.
    const Keyring keyring = trusted_->keyring;
    // Copied together with the keyring before the first suspension. A rotation that lands during
    // the awaits below then cannot mix an old salt with a new wrapped key.
    const KeyringInner inner = trusted_->inner;

    SecretBytes root = co_await rootKeyOrOnItsWay();
    WipeOnExit rootWipe{root};

    // This buffer has no WipeOnExit because it is the return value; instead each failure path
    // below wipes it by hand. A new early exit has to do the same.
    SecretBytes passwordKey = co_await stretchPassword(password, kdf.params, kdf.salt);
    SecretBytes kek;
    WipeOnExit kekWipe{kek};
    SecretBytes pouchKey;
    WipeOnExit pouchKeyWipe{pouchKey};
    // Deriving the key says nothing about the typed password, so an error here passes on
    // unchanged. Only a failure to open the pouch key below is reported as a wrong password.
    try {
        kek = PouchKDF::kek(root, &passwordKey, keyring.pouchId);
    } catch (...) {
        passwordKey.wipe();
        throw;
    }
    try {
        pouchKey = keyring.openPouchKey(kek, inner);
    } catch (...) {
        passwordKey.wipe();
        throw wrongPassword();
    }
    co_return passwordKey;
}

// ---------------------------------------------------------------- adding and changing

Task<void> Pouch::setPassword(SecretBytes password) {
    auto self = shared_from_this();
    // The body works on its own copy, which copyWipe clears on each way out, including a throw
    // from one of the awaits.
    SecretBytes copy = password.copy();
    WipeOnExit copyWipe{copy};
    SecretBytes passwordKey;
    WipeOnExit passwordKeyWipe{passwordKey};
    try {
        if (!trusted_) throw noPouchYet();
        if (!PasswordStrength::estimate(copy).acceptable()) throw passwordTooEasy();
        // Read before the rotation switches the mode to pw. It picks both the prompt text and the
        // history line, and reading it afterwards would report each first password as a change.
        const bool wasOn = trusted_->inner.mode == PouchKDF::Mode::pw;
        const std::string reason = wasOn ? pickLanguage("change your pouch password", "파우치 암호 변경")
                                         : pickLanguage("add a pouch password", "파우치 암호 추가");
        const PouchSurface surface = currentSurface();
        std::shared_ptr<AuthContext> context;
        try {
            context = co_await env_.authenticator->authenticate(reason);
        } catch (...) {
            throw pouchErrorFrom(std::current_exception());
        }
        // The error is parked here so that endKeyOperation runs on success and failure alike
        // before it is thrown again.
        std::exception_ptr failure;
        try {
            const Argon2Params params = env_.passwordParams;
            // A fresh salt for each change, stored in the keyring beside the parameters so that
            // checkPassword can repeat the same stretch later.
            std::vector<std::uint8_t> salt = random_->bytes(16);
            passwordKey = co_await stretchPassword(copy, params, salt);
            SecretBytes root = co_await keyChangeKeysReady(context.get());
            WipeOnExit rootWipe{root};
            rotateKeyring(context.get(), PouchKDF::Mode::pw, &passwordKey, KeyringKDF{params, std::move(salt)},
                          std::nullopt, RecoveryChange::keep(), root);
            resealRecords(context.get());
            appendHistory(wasOn ? HistoryLine::What::passwordChanged : HistoryLine::What::passwordAdded);
            finishKeyChange(surface);
        } catch (...) {
            failure = std::current_exception();
        }
        endKeyOperation(context);
        if (failure) std::rethrow_exception(failure);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// ---------------------------------------------------------------- turning it off

Task<void> Pouch::removePassword(SecretBytes current) {
    auto self = shared_from_this();
    SecretBytes copy = current.copy();
    WipeOnExit copyWipe{copy};
    try {
        if (!trusted_ || trusted_->inner.mode != PouchKDF::Mode::pw) throw cannotUseThat();
        // Turning the password off is refused while an item that is not purged holds an Apple
        // recovery key. The previous value counts too: an item whose current value is ordinary but
        // whose prev is flagged still blocks the change.
        for (const auto& [id, head] : s_.heads) {
            if (head.purgedAt) continue;
            const bool keeps = (head.ruleId && *head.ruleId == AppleAccountRecoveryKey::ruleId) ||
                               head.appleRecovery.value_or(false) ||
                               (head.prev && head.prev->appleRecovery.value_or(false));
            if (keeps) throw keepsAppleRecoveryKey();
        }
        // The password is checked against this KDF record; should another
        // change land while we wait, the check no longer holds.
        const std::optional<KeyringKDF> kdf = trusted_->inner.kdf;
        {
            // Only the proof matters here, so the returned key is wiped at once. A wrong password
            // throws before the authentication prompt appears.
            SecretBytes checked = co_await checkPassword(copy);
            checked.wipe();
        }
        const PouchSurface surface = currentSurface();
        std::shared_ptr<AuthContext> context;
        try {
            context = co_await env_.authenticator->authenticate(
                pickLanguage("turn off your pouch password", "파우치 암호 끄기"));
        } catch (...) {
            throw pouchErrorFrom(std::current_exception());
        }
        std::exception_ptr failure;
        try {
            SecretBytes root = co_await keyChangeKeysReady(context.get());
            WipeOnExit rootWipe{root};
            // Checked again because the state may have moved during the waits above. As
            // setPassword draws a new salt each time, even setting the same password again gives a
            // different KDF record and ends in busy.
            if (!trusted_ || trusted_->inner.mode != PouchKDF::Mode::pw) throw cannotUseThat();
            if (trusted_->inner.kdf != kdf) throw PouchError(PouchError::Code::busy);
            // The nopw mode takes neither a password key nor a KDF record, hence the null pointer
            // and the first nullopt.
            rotateKeyring(context.get(), PouchKDF::Mode::nopw, nullptr, std::nullopt, std::nullopt,
                          RecoveryChange::keep(), root);
            appendHistory(HistoryLine::What::passwordRemoved);
            finishKeyChange(surface);
        } catch (...) {
            failure = std::current_exception();
        }
        endKeyOperation(context);
        if (failure) std::rethrow_exception(failure);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

}  // namespace morvane
