// The keys the engine reaches at building and for its state: the synced
// root key, the keyring this machine trusts, the set-up stage, and the pouch
// keys held in memory.

#include <algorithm>

#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"

namespace morvane {

// Turns the stored root key and keyring records into what the engine trusts, and works out the
// set-up stage from that. A keyring becomes trusted through persistKeyring, which replaces
// trusted_ and its copy in s_ together, or through loadTrustedKeyring, which rebuilds trusted_
// from that copy and so has to run before the first refreshSetup. One that is still a candidate is
// opened with the root key into candidateView_, which refreshSetup reads to choose the stage. With
// a main executor, the keychain read for that view can go through a worker, and viewCandidate
// refreshes the stage again when it ends.
std::optional<SecretBytes> Pouch::readRootKey() {
    std::optional<SecretBytes> key;
    try {
        key = env_.keychain->readKey(KeychainItem::root());
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    if (!key) return std::nullopt;
    // A key of another length counts as no key: 31 bytes give the caller the same nullopt as an
    // empty keychain.
    if (key->count() != 32) {
        key->wipe();
        return std::nullopt;
    }
    return key;
}

Task<std::optional<SecretBytes>> Pouch::rootKeyOffMain() {
    if (!mainExecutor_) co_return readRootKey();
    auto self = shared_from_this();
    // The slot is shared with the work, so the worker still has somewhere to write if this
    // coroutine goes away first.
    auto read = std::make_shared<std::optional<SecretBytes>>();
    // Named before it is awaited (see createPouch).
    std::function<void()> work = [this, self, read] {
        *read = readRootKey();
    };
    co_await onKeyringWorker(std::move(work));
    co_return std::move(*read);
}

// Only a missing key becomes the on-its-way error; a keychain that fails throws its own error
// through here.
Task<SecretBytes> Pouch::rootKeyOrOnItsWay() {
    std::optional<SecretBytes> read = co_await rootKeyOffMain();
    if (!read) throw keyMessages::onItsWay();
    SecretBytes root = std::move(*read);
    co_return root;
}

void Pouch::loadTrustedKeyring() {
    if (!s_.keyring || !s_.keyringInner) return;
    try {
        Keyring keyring = Keyring::parse(*s_.keyring);
        KeyringInner inner = KeyringInner::parse(*s_.keyringInner);
        // Assigned only after both parts have parsed, so a bad inner part cannot leave half a
        // keyring in place.
        trusted_ = Trusted{std::move(keyring), std::move(inner)};
    } catch (...) {
        // Left as it was: the set-up stage decides what the user sees.
    }
}

bool Pouch::kdfAcceptable(const KeyringInner& inner) const {
    // Without password parameters only the no-password mode passes; a password keyring lacking
    // them is refused.
    if (!inner.kdf) return inner.mode == PouchKDF::Mode::nopw;
    const Argon2Params& p = inner.kdf->params;
    const Argon2Params& floor = env_.minimumPasswordParams;
    // Each parameter must reach its own floor. With a floor of 64 MiB and 3 passes, a record
    // asking 128 MiB and 2 passes is refused: more memory does not make up for fewer passes.
    if (p.memoryKiB < floor.memoryKiB || p.iterations < floor.iterations || p.parallelism < floor.parallelism)
        return false;
    // A record from the cloud may ask for any cost; one above the maximum is
    // never stretched.
    const Argon2Params& most = maximumPasswordParams;
    return p.memoryKiB <= most.memoryKiB && p.iterations <= most.iterations && p.parallelism <= most.parallelism;
}

void Pouch::persistKeyring(const Keyring& keyring, const KeyringInner& inner, const SecretBytes* pouchKey) {
    std::optional<KeyringInner> old;
    // Copied before trusted_ is replaced, because the joins, removals and recovery key below are
    // found by comparing the two.
    if (trusted_) old = trusted_->inner;
    trusted_ = Trusted{keyring, inner};

    const std::string genText = std::to_string(keyring.gen);
    s_.keyring = keyring.recordBytes();
    s_.keyringInner = inner.kjson().canonicalUTF8();
    s_.pouchId = keyring.pouchId;
    s_.keyringRev = keyring.rev;
    s_.marks.insert_or_assign(std::string(kKeyringRecordName), RecordMark{keyring.rev, keyring.hlc});
    // Filed under the generation as text, so generation 4 goes under "4" and entries of earlier
    // generations stay.
    s_.valuesPublic.insert_or_assign(genText, inner.valuesPublic);
    for (const auto& member : inner.devices) s_.signKeys.insert_or_assign(member.id, member.signPublic);

    // Being absent is not enough to count as removed: the id must also be in the removed list. A
    // computer in neither list keeps both its candidate and its removed flag as they were.
    const bool member = inner.device(s_.deviceId).has_value();
    const bool takenOut =
        !member && std::find(inner.removed.begin(), inner.removed.end(), s_.deviceId) != inner.removed.end();
    // A keyring that takes this computer out is trusted all the same (the set-up
    // stage reads it), but its pouch key is not this computer's to keep: the
    // synced keychain may still open it, and nothing sealed under it is
    // this computer's any more.
    if (pouchKey && !takenOut) storeGenerationKeys(*pouchKey, keyring, inner);

    if (member) {
        s_.candidate.reset();
    } else if (takenOut) {
        s_.removed = true;
    }

    // The first trusted keyring has nothing to compare with, so its members are not reported as
    // joins.
    if (!old) return;
    const bool byThisMac = keyring.author == s_.deviceId;
    for (const auto& member : inner.devices) {
        if (member.id == s_.deviceId || old->device(member.id)) continue;
        pendingJoins_.emplace_back(member.id, member.joinedAt);
    }
    for (const auto& member : old->devices) {
        if (member.id == s_.deviceId || inner.device(member.id)) continue;
        if (!byThisMac) {
            // Read before the erase below; afterwards macName would find no entry and answer
            // "Computer".
            const std::string name = macName(member.id);
            appendHistory(HistoryLine::What::macRemoved, std::nullopt, std::nullopt, LocalizedText(name, name),
                          macName(keyring.author));
        }
        s_.devices.erase(member.id);
    }
    // A key that is new or differs from the old one gets a history line; the same key in a later
    // revision does not.
    if (inner.recoveryPublic && (!old->recoveryPublic || *old->recoveryPublic != *inner.recoveryPublic) &&
        !byThisMac) {
        appendHistory(HistoryLine::What::recoveryKeyMade, std::nullopt, std::nullopt, std::nullopt,
                      macName(inner.recoveryBy ? *inner.recoveryBy : keyring.author));
    }
}

void Pouch::refreshSetup() {
    // The order decides: removed outranks ready, and both outrank a waiting candidate.
    const auto decide = [this]() -> PouchSetup {
        if (s_.removed) return PouchSetup::removed;
        if (trusted_ && trusted_->inner.device(s_.deviceId)) return PouchSetup::ready;

        std::optional<Keyring> candidate;
        if (s_.candidate) {
            try {
                // A candidate that does not parse is treated as none, and the stage falls to the
                // last two returns.
                candidate = Keyring::parse(*s_.candidate);
            } catch (...) {
            }
        }
        if (candidate) {
            if (!mainExecutor_ || keyringRecordKeys_) {
                std::optional<SecretBytes> root;
                WipeOptionalOnExit rootWipe{root};
                try {
                    root = rootKeyForKeyringRecords();
                } catch (...) {
                    root.reset();
                }
                noteCandidateView(*s_.candidate, root);
                candidateView_->askAgain = !root;
            }
            const auto& view = candidateView_;
            // A new view is needed when none exists, when it belongs to other bytes, or when the
            // last try had no root key. The flag keeps it to one at a time.
            if (mainExecutor_ && (!view || view->bytes != *s_.candidate || view->askAgain) && !viewingCandidate_ &&
                !stopped_ && !forgotten_) {
                viewingCandidate_ = true;
                spawn(*mainExecutor_, viewCandidate(weak_from_this()));
            }
            if (view && view->bytes == *s_.candidate && view->opened) {
                if (view->removedHere) return PouchSetup::removed;
                return view->password ? PouchSetup::needsPassword : PouchSetup::joining;
            }
            // Until the candidate is opened, only its outer part can be read, so the stage rests
            // on whether that has a recovery entry.
            return candidate->recovery ? PouchSetup::needsRecoveryKey : PouchSetup::waitingForICloud;
        }
        // Before the first fetch, finding no keyring proves nothing, so the stage is waiting
        // rather than no pouch.
        if (!trusted_) return s_.fetchedOnce ? PouchSetup::noPouch : PouchSetup::waitingForICloud;
        return PouchSetup::joining;
    };
    const PouchSetup next = decide();
    if (next == setup_) return;
    setup_ = next;
    notify(PouchChange::state);
}

void Pouch::noteCandidateView(const Bytes& bytes, const std::optional<SecretBytes>& root) {
    CandidateView view;
    // Kept even when opening fails, so the view tells which record was tried.
    view.bytes = bytes;
    if (root) {
        try {
            const Keyring candidate = Keyring::parse(bytes);
            const KeyringInner inner = candidate.openInner(*root);
            view.opened = true;
            view.password = inner.mode == PouchKDF::Mode::pw;
            view.removedHere = std::find(inner.removed.begin(), inner.removed.end(), s_.deviceId) != inner.removed.end();
        } catch (...) {
            view.opened = false;
        }
    }
    candidateView_ = std::move(view);
}

Task<void> Pouch::viewCandidate(std::weak_ptr<Pouch> weak) {
    auto pouch = weak.lock();
    if (!pouch || !pouch->s_.candidate) {
        if (pouch) pouch->viewingCandidate_ = false;
        co_return;
    }
    // A copy, since the candidate may be replaced during the await; the comparison below then
    // drops the outdated result.
    const Bytes bytes = *pouch->s_.candidate;
    bool rootCame = false;
    {
        std::optional<SecretBytes> root;
        WipeOptionalOnExit rootWipe{root};
        try {
            root = co_await pouch->rootKeyOffMain();
        } catch (...) {
            root.reset();
        }
        rootCame = root.has_value();
        if (pouch->s_.candidate == bytes && !pouch->stopped_ && !pouch->forgotten_) {
            pouch->noteCandidateView(bytes, root);
            // A record that fails to open although the key came is not asked for again until its
            // bytes change.
            pouch->candidateView_->askAgain = !rootCame;
        }
    }
    // The refresh this makes shows what came; when no root key came for the
    // same record, it is the next refresh that asks again, not this one (a
    // keyring that fails at once would be asked without end).
    const bool askedInVain = !rootCame && pouch->s_.candidate == bytes;
    if (!askedInVain) pouch->viewingCandidate_ = false;
    if (!pouch->stopped_ && !pouch->forgotten_) pouch->refreshSetup();
    pouch->viewingCandidate_ = false;
}

// Does not move keysLetGo_; letKeysGo does, which is how refuseIfKeysLetGoSince notices a lock
// during an operation.
void Pouch::wipeKeys() noexcept {
    for (auto& [gen, key] : gens_) key.wipe();
    gens_.clear();
    heldSigner_.reset();
}

bool Pouch::isLockedForKeys() const {
    if (!trusted_) return false;
    // Only the current generation counts: at generation 4, names held just under "3" still mean
    // locked.
    return s_.names.count(std::to_string(trusted_->keyring.gen)) == 0;
}

}  // namespace morvane
