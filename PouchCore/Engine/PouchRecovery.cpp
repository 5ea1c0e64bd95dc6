// Making the recovery key and taking another computer out of the pouch. Both ask
// for the pouch password when one is set, confirm presence afresh and
// change the keyring.

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/RecoveryWords.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

using namespace keyMessages;

namespace {

// The password key is good only for the KDF record it was checked against.
void checkSameKDF(const std::optional<Pouch::Trusted>& trusted, PouchKDF::Mode mode,
                  const std::optional<KeyringKDF>& checked) {
    // Both callers read the keyring and then wait for a password check, a prompt or the keys, so
    // the trusted keyring may have changed by now. If the password was checked against one KDF
    // record and the keyring now carries another, passwordKey would no longer match the record it
    // is used with, so the change stops with busy.
    if (!trusted) throw noPouchYet();
    if (trusted->inner.mode != mode || trusted->inner.kdf != checked) throw PouchError(PouchError::Code::busy);
}

}  // namespace

// ---------------------------------------------------------------- the recovery key

Task<SecretBytes> Pouch::makeRecoveryKey(std::optional<SecretBytes> password) {
    // Keeps the object alive while the coroutine is suspended.
    auto self = shared_from_this();
    SecretBytes copy = password ? password->copy() : SecretBytes();
    WipeOnExit copyWipe{copy};
    SecretBytes passwordKey;
    // The guard is bound to the variable, so a key assigned after a later wait is wiped too, on
    // return and on throw alike.
    WipeOnExit passwordKeyWipe{passwordKey};
    SecretBytes recoveryKey;
    WipeOnExit recoveryWipe{recoveryKey};
    SecretBytes root;
    WipeOnExit rootWipe{root};
    try {
        if (!trusted_) throw noPouchYet();
        // Mode and KDF record as they stood before the first wait; checkSameKDF compares them with
        // the keyring trusted after the last one.
        const PouchKDF::Mode mode = trusted_->inner.mode;
        const std::optional<KeyringKDF> kdf = trusted_->inner.kdf;
        if (mode == PouchKDF::Mode::pw) {
            if (!password) throw keyMessages::passwordNeeded();
            passwordKey = co_await checkPassword(copy);
        }
        const PouchSurface surface = currentSurface();
        std::shared_ptr<AuthContext> context;
        try {
            context = co_await env_.authenticator->authenticate(
                pickLanguage("make a recovery key for your pouch", "파우치 복구 키 만들기"));
        } catch (...) {
            throw pouchErrorFrom(std::current_exception());
        }

        SecretBytes words;
        std::exception_ptr failure;
        try {
            // This is the last wait. From checkSameKDF to finishKeyChange nothing suspends, so
            // what is checked here still holds when the new keyring is adopted; a co_await put in
            // between would break that.
            root = co_await keyChangeKeysReady(context.get());
            checkSameKDF(trusted_, mode, kdf);
            recoveryKey = random_->secret(32);
            // The private half is wiped at once: the keyring takes the public half alone, and the
            // words are made from recoveryKey itself.
            auto pair = recoveryKeyPair(recoveryKey);
            pair.first.wipe();
            const std::vector<std::uint8_t> recoveryPublic = std::move(pair.second);
            words = recoveryWords(recoveryKey);

            // Replacing a recovery key rotates the pouch key, because the old words can still open
            // the current generation. A first recovery key only adds a wrap of the current pouch
            // key. From generation 4, revision 9, the first case gives generation 5, revision 10,
            // the second generation 4, revision 10.
            if (trusted_->inner.recoveryPublic) {
                rotateKeyring(context.get(), mode, mode == PouchKDF::Mode::pw ? &passwordKey : nullptr, kdf,
                              std::nullopt, RecoveryChange::set(recoveryPublic), root);
                resealRecords(context.get());
            } else {
                const Keyring current = trusted_->keyring;
                const KeyringInner inner = trusted_->inner;
                const SecretBytes& pouchKey = generationKey(current.gen, context.get());

                KeyringParts parts(current, inner);
                parts.recoveryPublic = recoveryPublic;
                parts.recoveryBy = s_.deviceId;
                parts.recovery = ecWrap(*random_, recoveryPublic, pouchKey,
                                        PouchKDF::recoveryWrapAAD(current.pouchId, current.gen));
                SecretBytes names = PouchKDF::namesKey(pouchKey);
                WipeOnExit namesWipe{names};
                DeviceKSigner signer(deviceSigner());
                const Keyring keyring =
                    Keyring::build(parts, current.rev + 1, nextHLC(), s_.deviceId, root, names, signer, *random_);
                // The generation and its pouch key are unchanged here, so adoptKeyring gets no new
                // key, unlike the call in rotateKeyring.
                const KeyringInner opened = keyring.openInner(root);
                adoptKeyring(keyring, opened, nullptr, false);
            }
            appendHistory(HistoryLine::What::recoveryKeyMade);
            finishKeyChange(surface);
        } catch (...) {
            // The error is kept rather than thrown on, so that endKeyOperation runs on both paths.
            // The words have no wipe guard, as they are the return value, and are wiped by hand.
            failure = std::current_exception();
            words.wipe();
        }
        endKeyOperation(context);
        if (failure) std::rethrow_exception(failure);
        co_return words;
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// ---------------------------------------------------------------- removing a computer

Task<void> Pouch::removeDevice(std::string deviceId) { co_await removeDevice(std::move(deviceId), std::nullopt); }

// Removal is a rotation: rotateKeyring makes a new pouch key, wraps it for the remaining devices
// and puts deviceId on the removed list. With a password set, the overload without one ends in
// passwordNeeded.
Task<void> Pouch::removeDevice(std::string deviceId, std::optional<SecretBytes> password) {
    auto self = shared_from_this();
    SecretBytes copy = password ? password->copy() : SecretBytes();
    WipeOnExit copyWipe{copy};
    SecretBytes passwordKey;
    WipeOnExit passwordKeyWipe{passwordKey};
    try {
        if (!trusted_) throw noPouchYet();
        // These refusals come before the password check and the prompt, so nobody is asked to
        // confirm a removal that cannot happen.
        if (deviceId == s_.deviceId) throw notThisMac();
        if (!trusted_->inner.device(deviceId)) throw notAMember();
        const PouchKDF::Mode mode = trusted_->inner.mode;
        const std::optional<KeyringKDF> kdf = trusted_->inner.kdf;
        if (mode == PouchKDF::Mode::pw) {
            if (!password) throw keyMessages::passwordNeeded();
            passwordKey = co_await checkPassword(copy);
        }
        const PouchSurface surface = currentSurface();
        std::shared_ptr<AuthContext> context;
        try {
            context = co_await env_.authenticator->authenticate(
                pickLanguage("remove a computer from your pouch", "파우치에서 컴퓨터 제거"));
        } catch (...) {
            throw pouchErrorFrom(std::current_exception());
        }

        std::exception_ptr failure;
        try {
            SecretBytes root = co_await keyChangeKeysReady(context.get());
            WipeOnExit rootWipe{root};
            checkSameKDF(trusted_, mode, kdf);
            // Another computer may have taken it out while we waited.
            if (!trusted_->inner.device(deviceId)) throw notAMember();
            // Read before s_.devices loses the entry below; the history line needs it afterwards.
            const std::string name = macName(deviceId);
            const KeyringInner& inner = trusted_->inner;
            // A recovery key made on the computer being removed goes with it, since that computer
            // has had the words. One made elsewhere is kept, and rotateKeyring wraps the new pouch
            // key for it again. This must be worked out before the rotation, while inner still
            // shows the old keyring.
            const bool madeRecovery = inner.recoveryPublic && inner.recoveryBy && *inner.recoveryBy == deviceId;
            rotateKeyring(context.get(), mode, mode == PouchKDF::Mode::pw ? &passwordKey : nullptr, kdf, deviceId,
                          madeRecovery ? RecoveryChange::remove() : RecoveryChange::keep(), root);
            resealRecords(context.get());
            // The ordinary queued delete: the name is listed once and a local
            // copy of the record goes too.
            const std::string record = "d-" + deviceId;
            // An unusable name skips just the queued delete; the rotation has already taken the
            // computer out of the keyring.
            if (isDeviceRecordName(record))
                queueDelete(record);
            else
                log("a removed computer's record name is not usable; its record stays");
            s_.devices.erase(deviceId);
            appendHistory(HistoryLine::What::macRemoved, std::nullopt, std::nullopt, LocalizedText(name, name));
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
