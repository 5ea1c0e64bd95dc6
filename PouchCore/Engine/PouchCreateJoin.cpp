// Creating the first pouch of the account and joining the pouch another computer
// made: the keyring and device records this computer writes for it, and the
// all-or-nothing step that makes a new keyring trusted.

#include <algorithm>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Engine/EngineIds.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/KeyringSealing.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "model/CoreError.h"

namespace morvane {

using namespace keyMessages;

namespace {

// The agreement key, made when missing; `unsupported` without one.
std::shared_ptr<DeviceAgreement> agreementKey(DeviceKeyStore& keys) {
    std::shared_ptr<DeviceAgreement> key;
    try {
        key = keys.agreement(true);
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    if (!key) throw noSecureEnclave();
    return key;
}

bool isListed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace

// ---------------------------------------------------------------- records

void Pouch::writeKeyringRecord(const Keyring& keyring) {
    // The file is written first: if that throws, the marks, the authors and the save queue still
    // describe the old record. The mark takes its rev and hlc from the keyring itself, so memory
    // and file name the same revision.
    const std::string name(kKeyringRecordName);
    store_->write(name, keyring.recordBytes());
    s_.marks.insert_or_assign(name, RecordMark{keyring.rev, keyring.hlc});
    s_.authors.insert_or_assign(name, keyring.author);
    queueSave(name);
}

// Without a record writer this returns quietly and writes nothing, so a normal return does not
// prove that the record exists.
void Pouch::writeDeviceRecord() {
    auto writer = recordWriter();
    if (!writer) return;
    const std::string name = "d-" + s_.deviceId;

    DeviceDoc doc;
    doc.v = 1;
    doc.id = s_.deviceId;
    doc.name = env_.macName();
    doc.model = env_.macModel ? env_.macModel() : std::nullopt;
    // The join date has to survive rewrites of the record. The device record already known wins,
    // then this machine's entry in the trusted keyring, and the present moment serves when neither
    // has one. The last-seen time is renewed on each write instead.
    if (auto known = s_.devices.find(s_.deviceId); known != s_.devices.end()) {
        doc.joinedAt = known->second.joinedAt;
    } else if (auto member = trusted_ ? trusted_->inner.device(s_.deviceId) : std::nullopt) {
        doc.joinedAt = member->joinedAt;
    } else {
        doc.joinedAt = nowMs();
    }
    doc.lastSeenAt = nowMs();

    // A first record gets rev 1; with a mark at rev 6 the new one gets 7. The same number goes
    // into the sealed header, the mark and deviceRev, which must agree.
    std::int64_t rev = 1;
    if (auto mark = s_.marks.find(name); mark != s_.marks.end()) rev = mark->second.rev + 1;
    KSealHeader header;
    header.type = "Device";
    header.rn = name;
    header.tier = "dev";
    header.rev = rev;
    header.hlc = nextHLC();
    header.author = writer->deviceId;
    header.created = nowMs();
    const auto sealed =
        sealEnvelope(header, doc.json(), writer->wrapTargets(), *writer->signer, *writer->random, kRecordMinimumBucket);
    store_->write(name, sealed);

    // Memory follows the file: a failed seal or write leaves the old mark, so the next attempt
    // computes the same rev again.
    s_.marks.insert_or_assign(name, RecordMark{rev, header.hlc});
    s_.authors.insert_or_assign(name, s_.deviceId);
    s_.devices.insert_or_assign(s_.deviceId, doc);
    s_.deviceRev = rev;
    queueSave(name);
}

// Any throw after the snapshots puts memory and both record files back before it reaches the
// caller. With writeDevice false the device record is left to the caller and lies outside this
// rollback; joinKeyring uses it that way.
void Pouch::adoptKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes* pouchKey,
                         bool writeDevice) {
    // The records name this machine's device id: the keychain holds it
    // before they are written, or nothing is.
    env_.keychain->requireStored();
    // What a failure puts back: the state, the trusted keyring, the pending
    // joins and the two record files.
    const LocalState before = s_;
    const std::optional<Trusted> trustedBefore = trusted_;
    const auto joinsBefore = pendingJoins_;
    const std::string deviceName = "d-" + s_.deviceId;
    // Both reads stand before the try block, so a failing read ends the call while nothing has
    // changed yet. An empty optional means there was no file, and the rollback then removes
    // whatever was written under that name.
    const auto keyringFile = store_->read(kKeyringRecordName);
    const auto deviceFile = store_->read(deviceName);
    try {
        // persistKeyring goes first because writeDeviceRecord needs a record writer and looks in
        // the trusted keyring for the join date.
        persistKeyring(keyring, inner, pouchKey);
        writeKeyringRecord(keyring);
        if (writeDevice) writeDeviceRecord();
    } catch (...) {
        s_ = before;
        trusted_ = trustedBefore;
        pendingJoins_ = joinsBefore;
        // Failures are logged and swallowed for each file on its own: a keyring file that cannot
        // be put back must not stop the device file from being tried, nor replace the error that
        // caused the rollback.
        const auto putBack = [this](std::string_view name, const std::optional<std::vector<std::uint8_t>>& bytes) {
            try {
                if (bytes)
                    store_->write(name, *bytes);
                else
                    store_->remove(name);
            } catch (...) {
                log({"a record could not be put back: ", codeOf(std::current_exception())});
            }
        };
        putBack(kKeyringRecordName, keyringFile);
        putBack(deviceName, deviceFile);
        // The handlers inside putBack have ended by now, so this rethrows the error that started
        // the rollback.
        throw;
    }
}

// ---------------------------------------------------------------- creating

Task<void> Pouch::createPouch() {
    // Held for the whole coroutine, because the engine could otherwise be destroyed while one of
    // the awaits below is pending.
    auto self = shared_from_this();
    try {
        if (forgotten_) throw PouchError(PouchError::Code::busy);
        if (setup_ == PouchSetup::ready) co_return;
        // Syncing comes before anything is made, so that a keyring another computer already wrote
        // can turn up. If a candidate or a trusted keyring is there afterwards, the call goes on
        // as a join and no second pouch is created.
        if (env_.cloud) co_await syncNow();
        if (s_.removed) throw removedHere();
        if (s_.candidate || trusted_) {
            co_await continueJoin();
            co_return;
        }

        // A second call that arrives while the first waits on the keyring worker gets busy. The
        // guard object clears the flag and the creation signer on each way out, thrown errors
        // included; without it one failure would block creation for good.
        if (creating_) throw PouchError(PouchError::Code::busy);
        creating_ = true;
        struct Creating {
            Pouch& pouch;
            ~Creating() {
                pouch.creating_ = false;
                pouch.creationSigner_.reset();
            }
        } creating{*this};

        // The keyring's part (the root key, this machine's device keys, the
        // start's items the state is sealed with) runs on a worker, every
        // call within one operation's time as a whole: the main thread goes
        // on answering meanwhile. What it found comes back here.
        struct KeyringPart {
            std::optional<SecretBytes> root;
            std::shared_ptr<DeviceSigner> signer;
            std::shared_ptr<DeviceAgreement> agreement;
        };
        // The worker fills this through a shared pointer, so the results have a place to go even
        // if the coroutine's frame is gone by then.
        auto part = std::make_shared<KeyringPart>();
        SecretBytes fresh = random_->secret(32);
        WipeOnExit freshWipe{fresh};
        // Copied here so that the worker does not read the engine's state while the main thread
        // may be changing it.
        const bool fetchedOnce = s_.fetchedOnce;
        // The worker keeps the engine alive: an exit may never resume this.
        // The work is named before it is awaited: GCC 12 may destroy a
        // temporary of a co_await's operand twice.
        std::function<void()> keyringWork = [this, self, part, fresh, fetchedOnce] {
            std::optional<SecretBytes> root = readRootKey();
            // An existing root key hints at a pouch made elsewhere. Until one fetch has completed,
            // its records may simply not have arrived, so creation stops with onItsWay. After a
            // fetch that brought no keyring, the key found is reused and the fresh one is not
            // stored.
            if (root) {
                if (!fetchedOnce) {
                    root->wipe();
                    throw onItsWay();
                }
            } else {
                try {
                    env_.keychain->add(KeychainItem::root(), fresh);
                } catch (const CoreError& e) {
                    // The read above found no root key, yet the add says there is one: it appeared
                    // between the two calls. Taking that as a key on its way avoids overwriting
                    // it.
                    if (e.code() == "exists") throw onItsWay();
                    throw pouchErrorFrom(std::current_exception());
                } catch (...) {
                    throw pouchErrorFrom(std::current_exception());
                }
                // A separate copy, since the coroutine wipes its own fresh bytes when it ends.
                root = fresh.copy();
            }
            part->root = std::move(root);
            part->signer = deviceSigner();
            part->agreement = agreementKey(*env_.deviceKeys);
            // The records and the state name this machine's device id and
            // are sealed with its key: the keyring holds them first.
            try {
                env_.keychain->requireStored();
            } catch (...) {
                throw pouchErrorFrom(std::current_exception());
            }
        };
        co_await onKeyringWorker(std::move(keyringWork));
        // Other work ran meanwhile: create only what is still missing.
        if (forgotten_ || stopped_ || s_.removed || s_.candidate || trusted_) {
            // The root key was read for nothing in this case, so it is wiped before the call gives
            // up.
            if (part->root) part->root->wipe();
            throw PouchError(PouchError::Code::busy);
        }
        creationSigner_ = part->signer;
        // And for the writes that follow: no second read of the keyring.
        heldSigner_ = part->signer;
        // Moving the key out and resetting the slot leaves one holder, which the guard on the next
        // lines wipes on return or throw.
        SecretBytes rootKey = std::move(*part->root);
        part->root.reset();
        WipeOnExit rootWipe{rootKey};
        SecretBytes pouchKey = random_->secret(32);
        WipeOnExit pouchWipe{pouchKey};
        const std::string pouchId = newUUIDText();
        auto signer = part->signer;
        auto agreement = part->agreement;
        // The null argument stands for no password, matching the nopw mode recorded in the parts.
        // continueJoin derives its key with the same null and the same pouch id, so the two calls
        // have to stay alike.
        SecretBytes kek = PouchKDF::kek(rootKey, nullptr, pouchId);
        WipeOnExit kekWipe{kek};
        checkKeyringKeySizes(pouchKey, rootKey, kek);

        KeyringParts parts;
        parts.pouchId = pouchId;
        parts.gen = 1;
        parts.mode = PouchKDF::Mode::nopw;
        parts.kek = sealKekWrap(kek, pouchKey, pouchId, 1, PouchKDF::Mode::nopw, std::nullopt, *random_);
        KeyringDevice member;
        member.id = s_.deviceId;
        member.signPublic = signer->publicKey();
        member.agreePublic = agreement->publicKey();
        member.joinedAt = nowMs();
        // The pouch key is wrapped to this machine's agreement key and bound to the pouch id,
        // generation 1 and the device id. A wrap made with other values in any of the three would
        // not open for this device.
        member.wrap = ecWrap(*random_, member.agreePublic, pouchKey, PouchKDF::deviceWrapAAD(pouchId, 1, s_.deviceId));
        parts.devices.push_back(std::move(member));
        parts.valuesPublic = PouchKDF::valuesKeyPair(pouchKey);
        parts.rootWrap = sealRootWrap(pouchKey, rootKey, pouchId, 1, *random_);

        SecretBytes names = PouchKDF::namesKey(pouchKey);
        WipeOnExit namesWipe{names};
        DeviceKSigner ksigner(signer);
        const Keyring keyring =
            Keyring::build(parts, 1, nextHLC(), s_.deviceId, rootKey, names, ksigner, *random_);
        // The new keyring is opened again with the root key, so what gets trusted is read back
        // from the built record and not taken from the parts above.
        const KeyringInner inner = keyring.openInner(rootKey);
        // The device record is written inside the same all-or-nothing step. The state is saved and
        // the outbox flushed after it succeeds, so a failed creation announces nothing.
        adoptKeyring(keyring, inner, &pouchKey, true);

        refreshSetup();
        saveState();
        flushOutbox();
        notify(PouchChange{PouchChange::items, PouchChange::state});
        scheduleSync();
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// ---------------------------------------------------------------- joining

Task<void> Pouch::continueJoin() {
    // Tries to turn the candidate keyring into the trusted one. Most failures on the way are
    // caught and leave the candidate for a later attempt, with refreshSetup showing where things
    // stand.
    if (s_.removed || forgotten_) co_return;
    // A trusted keyring that lacks this device is treated as a candidate again, so the join below
    // can add the device to it. A candidate already waiting is kept.
    if (trusted_ && !trusted_->inner.device(s_.deviceId) && !s_.candidate) s_.candidate = trusted_->keyring.recordBytes();

    std::optional<SecretBytes> root;
    WipeOptionalOnExit rootWipe{root};
    if (s_.candidate) {
        // A copy, because the candidate in the state can be replaced during the awaits. It is
        // compared with the state after each one.
        const Bytes source = *s_.candidate;
        // The keyring is read on its worker: the candidate may have changed
        // or the pouch gone by the time it answers, and then this attempt ends.
        const auto stillSame = [this, &source] {
            return !s_.removed && !forgotten_ && !stopped_ && s_.candidate && *s_.candidate == source;
        };
        std::optional<Keyring> candidate;
        try {
            candidate = Keyring::parse(source);
        } catch (...) {
        }
        if (candidate) {
            try {
                root = co_await rootKeyOffMain();
            } catch (...) {
                root.reset();
            }
            if (!stillSame()) co_return;
            // For the set-up stage shown while it waits.
            noteCandidateView(source, root);
        }
        std::optional<KeyringInner> inner;
        if (candidate && root) {
            try {
                inner = candidate->openInner(*root);
            } catch (...) {
            }
        }
        // A keyring in pw mode is not joined here, since the key below is derived without a
        // password. A device id on the removed list also stops the join.
        if (inner && inner->mode != PouchKDF::Mode::pw && !isListed(inner->removed, s_.deviceId)) {
            std::optional<JoinKeys> keys;
            try {
                keys = co_await joinKeysReady();
            } catch (...) {
                log({"join waits: ", codeOf(std::current_exception())});
            }
            if (!stillSame()) co_return;
            // Declared outside the try block so that both keys are wiped below whether the join
            // succeeded or threw.
            SecretBytes kek;
            SecretBytes pouchKey;
            if (keys) {
                try {
                    kek = PouchKDF::kek(*root, nullptr, candidate->pouchId);
                    pouchKey = candidate->openPouchKey(kek, *inner);
                    joinKeyring(*candidate, *inner, pouchKey, *root, *keys);
                } catch (...) {
                    log({"join waits: ", codeOf(std::current_exception())});
                }
            }
            pouchKey.wipe();
            kek.wipe();
        }
    }
    refreshSetup();
}

Task<Pouch::JoinKeys> Pouch::joinKeysReady() {
    auto self = shared_from_this();
    auto keys = std::make_shared<JoinKeys>();
    // Named before it is awaited (see createPouch).
    std::function<void()> read = [this, self, keys] {
        keys->signer = env_.deviceKeys->signer(true);
        keys->agreement = agreementKey(*env_.deviceKeys);
    };
    try {
        co_await onKeyringWorker(std::move(read));
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    // The agreement key is checked inside agreementKey; the signer comes straight from the key
    // store and needs its own null check.
    if (!keys->signer) throw noSecureEnclave();
    co_return *keys;
}

void Pouch::joinKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes& pouchKey,
                        const SecretBytes& root, const JoinKeys& keys) {
    // A different pouch is refused when one is already trusted. With a remembered pouch id but no
    // trusted keyring, the join may go on.
    if (s_.pouchId && *s_.pouchId != keyring.pouchId && trusted_) throw otherPouch();
    // The writes of the join sign with the signer read for it.
    if (keys.signer && !heldSigner_) heldSigner_ = keys.signer;

    SecretBytes names = PouchKDF::namesKey(pouchKey);
    WipeOnExit namesWipe{names};
    const auto author = inner.device(keyring.author);
    // The order matters: the author must be found among the devices before its public key is used
    // for the signature. The MAC, the signature and the KDF check all have to pass before the
    // keyring is persisted.
    const bool sound = keyring.macMatches(names) && author &&
                       verifyP256Signature(author->signPublic, keyring.outerBytes, keyring.signature) &&
                       kdfAcceptable(inner);
    if (!sound) throw cannotUseThat();

    const bool member = inner.device(s_.deviceId).has_value();
    // Being listed as removed counts when the device is not also a member; a current member entry
    // outweighs the old listing.
    if (isListed(inner.removed, s_.deviceId) && !member) {
        s_.removed = true;
        throw removedHere();
    }

    persistKeyring(keyring, inner, &pouchKey);

    if (rebuildFromRecords_) {
        // Cleared before the loop, so the replay of stored records is not started again if one of
        // them throws. It runs after persistKeyring, and the keyring's own record is skipped
        // because it has just been handled.
        rebuildFromRecords_ = false;
        for (const auto& name : store_->list()) {
            if (name == kKeyringRecordName || !isSafeRecordName(name)) continue;
            if (auto bytes = store_->read(name)) applyIncoming(name, *bytes);
        }
    }

    if (!member) {
        auto signer = deviceSigner();
        auto agreement = keys.agreement ? keys.agreement : agreementKey(*env_.deviceKeys);
        // The new keyring keeps the existing parts and generation and adds one device, so the
        // pouch key stays the same. A keyring at rev 4 is followed by one at rev 5, authored and
        // signed by this device.
        KeyringParts parts(keyring, inner);
        KeyringDevice self;
        self.id = s_.deviceId;
        self.signPublic = signer->publicKey();
        self.agreePublic = agreement->publicKey();
        self.joinedAt = nowMs();
        self.wrap = ecWrap(*random_, self.agreePublic, pouchKey,
                           PouchKDF::deviceWrapAAD(keyring.pouchId, keyring.gen, s_.deviceId));
        parts.devices.push_back(std::move(self));
        DeviceKSigner ksigner(signer);
        const Keyring joined =
            Keyring::build(parts, keyring.rev + 1, nextHLC(), s_.deviceId, root, names, ksigner, *random_);
        const KeyringInner joinedInner = joined.openInner(root);
        // False, because the device record is written below for both cases: a device that was just
        // added and one that was a member already.
        adoptKeyring(joined, joinedInner, &pouchKey, false);
    }

    writeDeviceRecord();
    // Reached after the keyring and device steps have returned without a throw; held records are
    // replayed last, when the join is complete.
    s_.candidate.reset();
    replayHeld();
}

}  // namespace morvane
