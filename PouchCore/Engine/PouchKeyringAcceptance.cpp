// A keyring record from the cloud: accepted as the trusted keyring (a newer
// revision, or a newer generation that provably continues the trusted one),
// merged with this computer's keyring when a concurrent change dropped a computer or
// the recovery key, kept as the candidate a computer without a pouch may join,
// held until this computer can judge it, refused, or given way to when this
// computer's own pouch is empty and the other is not provably so.

#include <algorithm>

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Crypto/KJSON.h"
#include "PouchCore/Crypto/KP256.h"
#include "PouchCore/Crypto/PouchKDF.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

namespace {

// Decides whether a keyring from the cloud may replace, join or displace the one this computer
// trusts. applyKeyring sends it to considerCandidate when nothing is trusted, to
// applyOtherPouchKeyring when the pouch id differs, and otherwise checks author and MAC before the
// same-generation or newer-generation path. Each path needs the root key, which with a main
// executor is read on a worker first: the record is held, readKeysForKeyringRecords fetches the
// keys, and replayHeld judges it again. Accepted keyrings go through persistKeyring, and refused
// ones may leave a history line.
constexpr std::int64_t kRefusalLineEveryMs = 3'600'000;

using ApplyResult = Pouch::ApplyResult;

bool listed(const std::vector<std::string>& ids, const std::string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The inner part opened with the root key, or none.
std::optional<KeyringInner> openedInner(const Keyring& keyring, const std::optional<SecretBytes>& root) {
    if (!root) return std::nullopt;
    try {
        return keyring.openInner(*root);
    } catch (...) {
        return std::nullopt;
    }
}

// The author is a member of the keyring's own inner part and signed it.
bool signedByListedAuthor(const Keyring& keyring, const KeyringInner& inner) {
    // The signing key is taken from the keyring being judged, so this shows only that it is
    // consistent in itself. The link to the trusted keyring comes from the later comparison of
    // keys, the MAC or the earlier generations.
    const auto author = inner.device(keyring.author);
    return author && verifyP256Signature(author->signPublic, keyring.outerBytes, keyring.signature);
}

void wipeKeyTable(std::map<std::int64_t, SecretBytes>& table) {
    for (auto& [gen, key] : table) key.wipe();
}

// The pouch key of a keyring without a password, through the root key.
std::optional<SecretBytes> nopwPouchKey(const Keyring& keyring, const KeyringInner& inner, const SecretBytes& root) {
    // Without a password the wrapping key follows from the root key and pouch id alone, so the
    // pouch key can be opened without asking anyone. The wrapping key is wiped on success and on
    // failure.
    if (inner.mode != PouchKDF::Mode::nopw) return std::nullopt;
    SecretBytes kek;
    try {
        kek = PouchKDF::kek(root, nullptr, keyring.pouchId);
        SecretBytes key = keyring.openPouchKey(kek, inner);
        kek.wipe();
        return key;
    } catch (...) {
        kek.wipe();
        return std::nullopt;
    }
}

// The earlier generations of `keyring` (opened with its pouch key) hold
// `gen` with a key whose names key is `names`.
bool continuesGeneration(const Keyring& keyring, const KeyringInner& inner, const SecretBytes& pouchKey,
                         std::int64_t gen, const SecretBytes& names) {
    // A real successor carries the keys of earlier generations. For trusted generation 4 and a
    // keyring of generation 5, the key stored for 4 must lead to the names key already held for 4.
    // Names keys are compared because those are what s_.names keeps by generation, and a table
    // that cannot be opened counts as no proof.
    std::map<std::int64_t, SecretBytes> earlier;
    try {
        earlier = keyring.openPreviousKeys(pouchKey, inner);
    } catch (...) {
        return false;
    }
    bool ok = false;
    if (auto it = earlier.find(gen); it != earlier.end()) {
        SecretBytes derived = PouchKDF::namesKey(it->second);
        ok = derived.equalBytes(names);
        derived.wipe();
    }
    wipeKeyTable(earlier);
    return ok;
}

}  // namespace

// ---------------------------------------------------------------- entry

ApplyResult Pouch::applyKeyring(const Bytes& bytes) {
    Keyring keyring;
    try {
        keyring = Keyring::parse(bytes);
    } catch (...) {
        return ApplyResult::refused;
    }
    // The order matters: without a trusted keyring there is nothing to compare with, and
    // generations are comparable only within one pouch. A lower generation is answered with
    // notNewer, which lets bookkeep queue the stored keyring again. A lower revision of the same
    // generation goes on, since it may still hold a member this computer lacks.
    if (!trusted_) return considerCandidate(keyring, bytes);
    if (keyring.pouchId != trusted_->keyring.pouchId) return applyOtherPouchKeyring(keyring, bytes);
    if (keyring.recordBytes() == trusted_->keyring.recordBytes()) return ApplyResult::same;
    if (keyring.gen < trusted_->keyring.gen) return ApplyResult::notNewer;

    // Held until the keyring's reads are made off the main thread.
    if (!keysForKeyringRecordsRead()) return ApplyResult::notYet;
    std::optional<SecretBytes> root;
    try {
        root = rootKeyForKeyringRecords();
    } catch (...) {
        return ApplyResult::notYet;
    }
    // A root key that is absent or cannot be read now may be there later, so the record is held.
    // One that is present but does not open the inner part leads to refusal below.
    if (!root) return ApplyResult::notYet;
    WipeOnExit wipeRoot(*root);

    KeyringInner inner;
    try {
        inner = keyring.openInner(*root);
    } catch (...) {
        return ApplyResult::refused;
    }
    if (inner.valuesPublic.size() != 65) return ApplyResult::refused;
    if (!signedByListedAuthor(keyring, inner)) return ApplyResult::refused;
    if (!kdfAcceptable(inner)) return ApplyResult::refused;

    const Trusted trusted = *trusted_;
    const std::string genText = std::to_string(keyring.gen);
    const auto namesOfGen = s_.names.find(genText);
    const auto known = trusted.inner.device(keyring.author);
    // A member must still sign with the key the trusted keyring lists for it. The MAC is checked
    // here only if the names key of the keyring's generation is known; for a newer generation it
    // usually is not, and the check follows once the pouch key is open.
    const auto listedAuthorChecks = [&]() -> std::optional<ApplyResult> {
        const auto newEntry = inner.device(keyring.author);
        if (known && newEntry && known->signPublic != newEntry->signPublic) {
            noteRefusedKeyring(keyring);
            return ApplyResult::refused;
        }
        if (namesOfGen != s_.names.end() && !keyring.macMatches(namesOfGen->second)) {
            noteRefusedKeyring(keyring);
            return ApplyResult::refused;
        }
        return std::nullopt;
    };
    // An author the trusted keyring lacks can be a computer that has just joined. In the same
    // generation it must show by the MAC that it holds the names key; in a newer one
    // applyOutsideAuthorKeyring asks for proof of continuation.
    if (known) {
        if (auto decided = listedAuthorChecks()) return *decided;
    } else if (keyring.gen != trusted.keyring.gen) {
        return applyOutsideAuthorKeyring(keyring, inner, trusted.inner, bytes);
    } else {
        if (namesOfGen == s_.names.end()) return ApplyResult::notYet;
        if (!keyring.macMatches(namesOfGen->second)) return ApplyResult::refused;
    }

    if (keyring.gen == trusted.keyring.gen)
        return applySameGenerationKeyring(keyring, inner, bytes, known.has_value(), *root);

    // A newer generation from a member: a re-keying on another computer.
    const auto trustedNames = s_.names.find(std::to_string(trusted.keyring.gen));
    std::optional<SecretBytes> pouchKey;
    if (trustedNames != s_.names.end()) {
        try {
            pouchKey = unwrapPouchKey(keyring, inner);
        } catch (...) {
            pouchKey.reset();
        }
    }
    // Without the pouch key, continuation cannot be tested here. The keyring is then taken on the
    // signature of a member whose key was compared above, and persistKeyring is given no pouch
    // key.
    if (!pouchKey) {
        persistKeyring(keyring, inner, nullptr);
        storeAcceptedKeyring(keyring, inner, bytes);
        return ApplyResult::applied;
    }
    WipeOnExit wipeKey(*pouchKey);
    // With the key at hand two things must hold: the new keyring contains the trusted generation's
    // key, and its MAC matches the names key derived from the new pouch key.
    if (!continuesGeneration(keyring, inner, *pouchKey, trusted.keyring.gen, trustedNames->second))
        return ApplyResult::refused;
    SecretBytes newNames = PouchKDF::namesKey(*pouchKey);
    const bool macOk = keyring.macMatches(newNames);
    newNames.wipe();
    if (!macOk) return ApplyResult::refused;
    persistKeyring(keyring, inner, &*pouchKey);
    storeAcceptedKeyring(keyring, inner, bytes);
    return ApplyResult::applied;
}

// ---------------------------------------------------------------- same generation

ApplyResult Pouch::applySameGenerationKeyring(const Keyring& keyring, const KeyringInner& inner, const Bytes& bytes,
                                              bool authorKnown, const SecretBytes& root) {
    if (!trusted_) return ApplyResult::refused;
    const Trusted trusted = *trusted_;
    const KeyringInner& t = trusted.inner;
    // Within one generation only the member list and the recovery key may differ. A change of
    // mode, keys or removed computers needs a new generation, so a difference here means refusal.
    if (inner.mode != t.mode || inner.kdf != t.kdf || inner.kek != t.kek || inner.valuesPublic != t.valuesPublic ||
        inner.previous != t.previous || inner.removed != t.removed)
        return ApplyResult::refused;
    // A member on both sides must have an identical entry; one that is absent from the new keyring
    // is dealt with below as missing.
    for (const auto& member : t.devices) {
        const auto entry = inner.device(member.id);
        if (entry && !(*entry == member)) return ApplyResult::refused;
    }
    if (inner.recoveryPublic && t.recoveryPublic) {
        // Two recovery keys cannot be merged, so they must be equal. A newly added one is taken
        // only from an author already trusted or from this computer itself.
        if (*inner.recoveryPublic != *t.recoveryPublic || inner.recoveryBy != t.recoveryBy) return ApplyResult::refused;
    } else if (inner.recoveryPublic && !t.recoveryPublic) {
        if (!authorKnown && keyring.author != s_.deviceId) return ApplyResult::refused;
    }
    if (inner.recoveryBy && !inner.device(*inner.recoveryBy)) return ApplyResult::refused;

    // The two flags choose the outcome. With A and B trusted, a keyring of A, B and C only adds
    // and is taken as it is. One of A and C lacks B, so a union of A, B and C is built. If neither
    // flag is set, the trusted keyring stays.
    bool missing = t.recoveryPublic && !inner.recoveryPublic;
    for (const auto& member : t.devices)
        if (!inner.device(member.id)) missing = true;
    bool added = inner.recoveryPublic && !t.recoveryPublic;
    for (const auto& member : inner.devices)
        if (!t.device(member.id)) added = true;

    if (!missing && !added) return ApplyResult::notNewer;
    if (!missing) {
        persistKeyring(keyring, inner, nullptr);
        storeAcceptedKeyring(keyring, inner, bytes);
        return ApplyResult::applied;
    }

    // Two changes crossed: publish the union.
    const auto names = s_.names.find(std::to_string(keyring.gen));
    if (names == s_.names.end()) return ApplyResult::notYet;
    std::shared_ptr<DeviceSigner> signer;
    try {
        signer = deviceSigner();
    } catch (...) {
        return ApplyResult::notYet;
    }
    // The union starts from the fetched keyring and gains the members and recovery key that only
    // the trusted one has, so neither side's addition is lost.
    KeyringParts parts(keyring, inner);
    for (const auto& member : t.devices)
        if (!inner.device(member.id)) parts.devices.push_back(member);
    if (!parts.recoveryPublic && t.recoveryPublic) {
        parts.recovery = trusted.keyring.recovery;
        parts.recoveryPublic = t.recoveryPublic;
        parts.recoveryBy = t.recoveryBy;
    }
    Keyring united;
    KeyringInner unitedInner;
    try {
        // The revision goes above both inputs, so 7 and 9 give 10. The result is signed by this
        // computer and opened again, because persistKeyring needs the inner part that belongs to
        // the new bytes.
        DeviceKSigner ksigner(signer);
        united = Keyring::build(parts, std::max(keyring.rev, trusted.keyring.rev) + 1, nextHLC(), s_.deviceId, root,
                                names->second, ksigner, *random_);
        unitedInner = united.openInner(root);
    } catch (...) {
        return ApplyResult::refused;
    }
    persistKeyring(united, unitedInner, nullptr);
    try {
        writeKeyringRecord(united);
    } catch (...) {
    }
    return ApplyResult::applied;
}

// ---------------------------------------------------------------- newer generation from outside

ApplyResult Pouch::applyOutsideAuthorKeyring(const Keyring& keyring, const KeyringInner& inner,
                                             const KeyringInner& trustedInner, const Bytes& bytes) {
    (void)trustedInner;
    // The author is unknown here, so its signature alone counts for nothing. This computer must
    // open the new pouch key itself and find the trusted generation's key inside.
    const std::int64_t trustedGen = trusted_->keyring.gen;
    const auto trustedNames = s_.names.find(std::to_string(trustedGen));
    if (trustedNames == s_.names.end()) return ApplyResult::notYet;
    SecretBytes pouchKey;
    try {
        pouchKey = unwrapPouchKey(keyring, inner);
    } catch (...) {
        // With a password, failure may only mean that no unlock is at hand. If this computer is
        // listed, the record is held until there is a reusable context, and refused if it fails
        // despite one. If it is listed as removed, the record is held; if it is in neither list,
        // refused.
        if (inner.mode == PouchKDF::Mode::pw) {
            if (inner.device(s_.deviceId)) return reusableAuthContext() ? ApplyResult::refused : ApplyResult::notYet;
            return listed(inner.removed, s_.deviceId) ? ApplyResult::notYet : ApplyResult::refused;
        }
        log("a keyring from a computer outside the pouch was refused");
        noteRefusedKeyring(keyring);
        return ApplyResult::refused;
    }
    WipeOnExit wipeKey(pouchKey);
    // Both proofs are needed: the trusted generation's key among the earlier ones, and a MAC made
    // with the names key of the new pouch key.
    bool ok = continuesGeneration(keyring, inner, pouchKey, trustedGen, trustedNames->second);
    if (ok) {
        SecretBytes newNames = PouchKDF::namesKey(pouchKey);
        ok = keyring.macMatches(newNames);
        newNames.wipe();
    }
    if (!ok) {
        log("a keyring from a computer outside the pouch was refused");
        noteRefusedKeyring(keyring);
        return ApplyResult::refused;
    }
    persistKeyring(keyring, inner, &pouchKey);
    storeAcceptedKeyring(keyring, inner, bytes);
    return ApplyResult::applied;
}

SecretBytes Pouch::unwrapPouchKey(const Keyring& keyring, const KeyringInner& inner) {
    // When a worker has already read the keys, the two callbacks serve those results, so judging
    // the record does not read the agreement and root keys anew. Otherwise currentPouchKey is
    // called without them.
    auto context = reusableAuthContext();
    if (!keyringRecordKeys_) return currentPouchKey(keyring, inner, context.get());
    return currentPouchKey(
        keyring, inner, context.get(), s_.deviceId, [this] { return keyringRecordKeys_->agreement; },
        [this] { return rootKeyForKeyringRecords(); });
}

// ---------------------------------------------------------------- the keyring's reads

bool Pouch::keysForKeyringRecordsRead() {
    // Without a main executor everything runs inline, the keyring's reads too.
    if (!mainExecutor_ || keyringRecordKeys_) return true;
    // Notes that a keyring record is waiting for a read. The callers answer notYet, which keeps
    // the record held until readKeysForKeyringRecords has the keys and replays it.
    keyringRecordWaits_ = true;
    return false;
}

std::optional<SecretBytes> Pouch::rootKeyForKeyringRecords() {
    if (!keyringRecordKeys_) return readRootKey();
    // A finished read that found no root key is answered as none and not tried again. Callers wipe
    // what they get, so each receives a copy and the shared one lasts for the other records of the
    // replay.
    if (!keyringRecordKeys_->root) return std::nullopt;
    return keyringRecordKeys_->root->copy();
}

Task<void> Pouch::readKeysForKeyringRecords() {
    // The shared pointers keep the pouch and the result slots alive while the worker fills them,
    // even across the suspension.
    auto self = shared_from_this();
    auto read = std::make_shared<KeyringRecordKeys>();
    auto signer = std::make_shared<std::shared_ptr<DeviceSigner>>();
    // Named before it is awaited (see createPouch).
    // A computer without a pouch only weighs a candidate: it makes no keys.
    std::function<void()> work = [this, self, read, signer, withSigner = trusted_.has_value()] {
        // A throw from the root key read ends the work and leaves the record held. The agreement
        // key and signer are optional, and their failures are absorbed.
        read->root = readRootKey();
        // Without these the record is judged as it would be without them.
        try {
            read->agreement = env_.deviceKeys->agreement(false);
        } catch (...) {
        }
        if (!withSigner) return;
        try {
            *signer = env_.deviceKeys->signer(true);
        } catch (...) {
        }
    };
    bool readIt = true;
    // Taken before the wait and compared after it: a different count means the keys were let go in
    // between, and what the worker read must not be used.
    const std::uint64_t letGo = keysLetGo_;
    try {
        co_await onKeyringWorker(std::move(work));
    } catch (...) {
        readIt = false;
        log({"a keyring record waits for the keyring: ", codeOf(std::current_exception())});
    }
    // Covers the early returns below as well, so a root key that was read but not used does not
    // stay in memory.
    WipeOptionalOnExit wipe{read->root};
    // Not read, or the pouch went meanwhile: the held record waits for the
    // next sync, which asks again.
    if (!readIt || stopped_ || forgotten_) co_return;
    // Locked while the keyring answered: nothing read is kept or used (the
    // signer is not held again); the next sync asks again.
    if (keysLetGo_ != letGo) {
        log("a keyring record waits for the keyring: the pouch was locked meanwhile");
        co_return;
    }
    // A signer already held stays; the new one only fills an empty place.
    if (*signer && !heldSigner_) heldSigner_ = *signer;
    keyringRecordWaits_ = false;
    keyringRecordKeys_ = std::move(*read);
    // The keys live only as long as this replay and the steps after it. The guard wipes and clears
    // them even if one of those steps throws, so a later keyring record needs a new read.
    struct Drop {
        std::optional<KeyringRecordKeys>& keys;
        ~Drop() {
            if (keys && keys->root) keys->root->wipe();
            keys.reset();
        }
    } drop{keyringRecordKeys_};
    // As at the end of a fetch.
    replayHeld();
    notePendingJoins();
    sealPendingMerges();
    refreshSetup();
    saveState();
    flushOutbox();
    notify(PouchChange{PouchChange::items, PouchChange::state, PouchChange::history});
}

void Pouch::storeAcceptedKeyring(const Keyring& keyring, const KeyringInner& inner, const Bytes& bytes) {
    try {
        store_->write(kKeyringRecordName, bytes);
    } catch (...) {
    }
    // The record now comes from the cloud, so its author is noted and a waiting save of the
    // keyring is dropped; sending it would put the earlier keyring back.
    s_.authors.insert_or_assign(std::string(kKeyringRecordName), keyring.author);
    auto& saves = s_.outboxSaves;
    saves.erase(std::remove(saves.begin(), saves.end(), std::string(kKeyringRecordName)), saves.end());
    // A keyring that neither lists nor removes this computer is also kept as the candidate, so
    // that it can still be joined.
    if (!inner.device(s_.deviceId) && !listed(inner.removed, s_.deviceId)) s_.candidate = bytes;
}

// ---------------------------------------------------------------- refusals

void Pouch::noteRefusedKeyring(const Keyring& keyring) {
    // Author, generation and revision identify a refusal, so the same keyring met again in a later
    // sync adds no further line.
    const std::string identity =
        keyring.author + ":" + std::to_string(keyring.gen) + ":" + std::to_string(keyring.rev);
    if (s_.refusedKeyring == identity) return;
    const std::int64_t now = nowMs();
    // At most one line an hour: after a line at 10:00, another keyring at 10:30 is only
    // remembered, and one at 11:00 is written. Silent refusals do not move the start of the hour.
    // If the clock was set back, the line is written at once.
    if (s_.refusedKeyringAt && now >= *s_.refusedKeyringAt && now - *s_.refusedKeyringAt < kRefusalLineEveryMs) {
        s_.refusedKeyring = identity;
        return;
    }
    s_.refusedKeyringAt = now;
    appendHistory(HistoryLine::What::keyringRefused, std::nullopt, std::nullopt,
                  LocalizedText("Morvane kept the key your computers use. If you didn’t make a new pouch on another "
                                "computer, change your cloud account password.",
                                "모르베인은 지금 쓰는 키를 그대로 두었습니다. 다른 컴퓨터에서 새 파우치를 만든 적이 "
                                "없다면 클라우드 계정 암호를 변경하십시오."));
    s_.refusedKeyring = identity;
}

// ---------------------------------------------------------------- candidates

ApplyResult Pouch::considerCandidate(const Keyring& keyring, const Bytes& bytes) {
    // Held until the keyring's reads are made off the main thread.
    if (!keysForKeyringRecordsRead()) return ApplyResult::notYet;
    // Unlike in applyKeyring, a missing root key does not stop the judging. The keyring is then
    // weighed unopened, by its generation and revision alone.
    std::optional<SecretBytes> root;
    try {
        root = rootKeyForKeyringRecords();
    } catch (...) {
        root.reset();
    }
    WipeOptionalOnExit wipeRoot{root};

    const auto inner = openedInner(keyring, root);
    if (inner && !kdfAcceptable(*inner)) return ApplyResult::refused;

    // A stored candidate that no longer parses counts as none, so the new keyring takes its place.
    std::optional<Keyring> current;
    if (s_.candidate) {
        try {
            current = Keyring::parse(*s_.candidate);
        } catch (...) {
            current.reset();
        }
    }
    const auto replace = [&] {
        s_.candidate = bytes;
        return ApplyResult::applied;
    };
    if (!current) return replace();
    if (current->recordBytes() == keyring.recordBytes()) return ApplyResult::same;
    const auto currentInner = openedInner(*current, root);
    // The generation outranks the revision: generation 5 revision 1 is newer than generation 4
    // revision 9.
    const bool newer = keyring.gen > current->gen || (keyring.gen == current->gen && keyring.rev > current->rev);
    // A keyring the root key opens beats one it does not. If neither opens, only a newer one
    // replaces the candidate.
    if (!currentInner) return inner || newer ? replace() : ApplyResult::refused;
    if (!inner) return ApplyResult::refused;
    // Between two pouches the smaller id wins, so the choice does not depend on which keyring
    // arrived first.
    if (keyring.pouchId != current->pouchId)
        return keyring.pouchId < current->pouchId ? replace() : ApplyResult::refused;
    if (!newer) return ApplyResult::refused;

    // A newer keyring of the same pouch is taken if its author is in both member lists with the
    // same signing key and signed it. Otherwise the keys themselves must prove the link.
    const auto inNew = inner->device(keyring.author);
    const auto inOld = currentInner->device(keyring.author);
    if (inNew && inOld && inNew->signPublic == inOld->signPublic &&
        verifyP256Signature(inNew->signPublic, keyring.outerBytes, keyring.signature))
        return replace();
    // A password pouch gives up its key only with the password, which is not asked for here, so
    // that proof is impossible. In the other mode the root key is present, because the inner part
    // could not have been opened without it.
    if (inner->mode == PouchKDF::Mode::pw) return ApplyResult::refused;
    auto pouchKey = nopwPouchKey(keyring, *inner, *root);
    if (!pouchKey) return ApplyResult::refused;
    WipeOnExit wipeKey(*pouchKey);
    bool ok = false;
    // In the same generation the new keyring's pouch key must explain the current candidate's MAC.
    // Across generations, say from 3 to 5, the key stored for 3 must do so. If the earlier keys
    // cannot be opened the table stays empty and the answer is refusal.
    if (keyring.gen == current->gen) {
        SecretBytes names = PouchKDF::namesKey(*pouchKey);
        ok = current->macMatches(names);
        names.wipe();
    } else {
        std::map<std::int64_t, SecretBytes> earlier;
        try {
            earlier = keyring.openPreviousKeys(*pouchKey, *inner);
        } catch (...) {
        }
        if (auto it = earlier.find(current->gen); it != earlier.end()) {
            SecretBytes names = PouchKDF::namesKey(it->second);
            ok = current->macMatches(names);
            names.wipe();
        }
        wipeKeyTable(earlier);
    }
    return ok ? replace() : ApplyResult::refused;
}

// ---------------------------------------------------------------- another pouch

bool Pouch::otherPouchProvablyEmpty(const Keyring& keyring, const KeyringInner& inner) const {
    // Other computers joined it: it is in use.
    if (inner.devices.size() != 1 || inner.devices.front().id != keyring.author) return false;
    // Any item record its computer wrote, held here or arriving in this batch.
    const auto writtenByIt = [&](const std::string& name, const Bytes& bytes) {
        // Only item records count as use. One that cannot be parsed is not attributed to the other
        // computer.
        if (!name.starts_with("i-")) return false;
        try {
            const KParsedEnvelope envelope = openEnvelope(bytes);
            return utf8StringFromUTF16(envelope.header.author) == keyring.author;
        } catch (...) {
            return false;
        }
    };
    for (const auto& name : store_->listHeld()) {
        if (auto bytes = store_->readHeld(name); bytes && writtenByIt(name, *bytes)) return false;
    }
    // Both places are searched because item records later in this fetch may not have been judged
    // or held yet. During a replay the batch pointer is null and the held store is the only
    // source.
    if (currentBatch_) {
        for (const auto& record : *currentBatch_)
            if (writtenByIt(record.recordName, record.payload)) return false;
    }
    return true;
}

ApplyResult Pouch::applyOtherPouchKeyring(const Keyring& keyring, const Bytes& bytes) {
    if (!trusted_) return ApplyResult::refused;
    // Held as a newer keyring of this pouch is (see applyKeyring); the
    // other pouch's records it weighs are held meanwhile too.
    if (!keysForKeyringRecordsRead()) return ApplyResult::notYet;
    std::optional<SecretBytes> root;
    try {
        root = rootKeyForKeyringRecords();
    } catch (...) {
        return ApplyResult::notYet;
    }
    if (!root) return ApplyResult::notYet;
    WipeOnExit wipeRoot(*root);
    const auto inner = openedInner(keyring, root);
    if (!inner || !signedByListedAuthor(keyring, *inner) || !kdfAcceptable(*inner)) {
        log("a keyring of another pouch on this cloud account was ignored");
        return ApplyResult::refused;
    }
    // Empty means no head that is not purged and no member besides this computer. A pouch whose
    // items were all purged therefore counts as empty too.
    const bool ownEmpty =
        std::none_of(s_.heads.begin(), s_.heads.end(), [](const auto& h) { return !h.second.purgedAt; }) &&
        std::all_of(trusted_->inner.devices.begin(), trusted_->inner.devices.end(),
                    [this](const KeyringDevice& d) { return d.id == s_.deviceId; });
    if (ownEmpty) {
        // If the other pouch shows signs of use, the empty one here gives way. If both are empty
        // the smaller id stays: between a1 and b2, the computer with b2 yields and the one with a1
        // refuses. A trusted keyring the root key cannot open yields as well.
        bool yield = !otherPouchProvablyEmpty(keyring, *inner);
        if (!yield) {
            // Two empty pouches: the id order decides, the same way on both.
            yield = keyring.pouchId < trusted_->keyring.pouchId || !openedInner(trusted_->keyring, root);
        }
        if (yield) {
            giveWay(bytes);
            return ApplyResult::applied;
        }
    }
    log("a keyring of another pouch on this cloud account was refused");
    noteRefusedKeyring(keyring);
    return ApplyResult::refused;
}

void Pouch::giveWay(const Bytes& bytes) {
    log("this computer's empty pouch gave way to another on this cloud account");
    // Builds a new state and carries over only what belongs to this computer or the cloud account,
    // such as settings, history, clock and system fields. Heads, names keys and the outbox of the
    // old pouch are left behind. The other keyring becomes the candidate to join.
    LocalState fresh = LocalState::fresh(s_.deviceId);
    const std::string ownRecord = "d-" + s_.deviceId;
    // The own device record keeps its mark, so its version history does not start again from
    // nothing.
    if (auto mark = s_.marks.find(ownRecord); mark != s_.marks.end()) fresh.marks.emplace(ownRecord, mark->second);
    fresh.fetchedOnce = true;
    fresh.candidate = bytes;
    fresh.settings = s_.settings;
    fresh.history = s_.history;
    fresh.cloudState = s_.cloudState;
    fresh.systemFields = s_.systemFields;
    fresh.hlc = s_.hlc;
    fresh.updateRecord = s_.updateRecord;
    fresh.accountHash = s_.accountHash;
    for (const auto& name : store_->list()) store_->remove(name);
    // Giving way while held records are applied again (the keyring's reads
    // came after the fetch): the other pouch's records of that fetch are
    // among them, held as they would be had it given way in the fetch.
    if (currentBatch_ || !keyringRecordKeys_)
        for (const auto& name : store_->listHeld()) store_->removeHeld(name);
    // Must come after the last read from the old state. With trusted_ empty, applyRecord answers
    // notYet, so records still to come in this fetch are held until a pouch is joined.
    s_ = std::move(fresh);
    trusted_.reset();
    wipeKeys();
    undoLog_.clear();
    handed_.clear();
    refreshSetup();
}

}  // namespace morvane
