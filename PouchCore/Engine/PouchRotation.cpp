// Keyring rotation: a fresh pouch key and a new keyring generation around
// it, which re-wraps every earlier pouch key so records of any generation
// stay readable.

#include <algorithm>
#include <map>

#include "PouchCore/Crypto/KEcWrap.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/KeyringSealing.h"
#include "PouchCore/Engine/Pouch.h"
#include "model/CoreError.h"

namespace morvane {

using namespace keyMessages;

namespace {

struct WipeTable {
    std::map<std::int64_t, SecretBytes>& table;
    ~WipeTable() {
        for (auto& [gen, key] : table) key.wipe();
    }
};

}  // namespace

Task<SecretBytes> Pouch::keyChangeKeysReady(AuthContext* context) {
    // A change of the keys takes its turn among the changes here, after the
    // prompt and the password it waited for; the rotation that follows runs
    // on without a wait once this returns.
    ChangeTurn turn = takeChangeTurn();
    co_await turn.reached();
    refuseOnceStopped();
    const std::uint64_t letGo = keysLetGo_;
    // Wiped should a later read fail; handed over whole otherwise.
    SecretBytes root = co_await rootKeyOrOnItsWay();
    WipeOnExit rootWipe{root};
    refuseOnceStopped();
    refuseIfKeysLetGoSince(letGo);
    co_await readSigner();
    co_await generationKeyReady(context);
    SecretBytes handed = std::move(root);
    co_return handed;
}

void Pouch::rotateKeyring(AuthContext* context, PouchKDF::Mode mode, const SecretBytes* passwordKey,
                          const std::optional<KeyringKDF>& kdf, const std::optional<std::string>& removing,
                          const RecoveryChange& recovery, const SecretBytes& root) {
    if (!trusted_) throw noPouchYet();
    const Keyring current = trusted_->keyring;
    const KeyringInner inner = trusted_->inner;
    const std::string& pouchId = current.pouchId;
    const std::int64_t next = current.gen + 1;

    // Every generation this computer can open: the earlier ones and the current.
    std::map<std::int64_t, SecretBytes> table;
    WipeTable tableWipe{table};
    {
        const SecretBytes& currentKey = generationKey(current.gen, context);
        table = current.openPreviousKeys(currentKey, inner);
        if (auto same = table.find(current.gen); same != table.end()) same->second.wipe();
        table.insert_or_assign(current.gen, currentKey.copy());
    }

    SecretBytes pouchKey = random_->secret(32);
    WipeOnExit pouchKeyWipe{pouchKey};
    if (mode == PouchKDF::Mode::pw && (!passwordKey || !kdf))
        throw CoreError("bad-input", "a password needs its key and its KDF record");
    SecretBytes kek = PouchKDF::kek(root, mode == PouchKDF::Mode::pw ? passwordKey : nullptr, pouchId);
    WipeOnExit kekWipe{kek};

    KeyringParts parts;
    parts.pouchId = pouchId;
    parts.gen = next;
    parts.mode = mode;
    if (mode == PouchKDF::Mode::pw) parts.kdf = kdf;
    for (const auto& member : inner.devices)
        if (!removing || member.id != *removing) parts.devices.push_back(member);
    switch (recovery.kind) {
    case RecoveryChange::Kind::keep:
        parts.recoveryPublic = inner.recoveryPublic;
        parts.recoveryBy = inner.recoveryPublic ? inner.recoveryBy : std::nullopt;
        break;
    case RecoveryChange::Kind::remove: break;
    case RecoveryChange::Kind::set:
        parts.recoveryPublic = recovery.publicKey;
        parts.recoveryBy = s_.deviceId;
        break;
    }
    parts.removed = inner.removed;
    if (removing && std::find(parts.removed.begin(), parts.removed.end(), *removing) == parts.removed.end())
        parts.removed.push_back(*removing);

    checkKeyringKeySizes(pouchKey, root, kek);
    parts.kek = sealKekWrap(kek, pouchKey, pouchId, next, mode, parts.kdf, *random_);
    for (auto& member : parts.devices)
        member.wrap = ecWrap(*random_, member.agreePublic, pouchKey, PouchKDF::deviceWrapAAD(pouchId, next, member.id));
    parts.valuesPublic = PouchKDF::valuesKeyPair(pouchKey);
    if (parts.recoveryPublic)
        parts.recovery = ecWrap(*random_, *parts.recoveryPublic, pouchKey, PouchKDF::recoveryWrapAAD(pouchId, next));
    parts.previous = sealPreviousKeys(pouchKey, table, pouchId, next, *random_);
    parts.rootWrap = sealRootWrap(pouchKey, root, pouchId, next, *random_);

    DeviceKSigner signer(deviceSigner());
    SecretBytes names = PouchKDF::namesKey(pouchKey);
    WipeOnExit namesWipe{names};
    const Keyring keyring = Keyring::build(parts, current.rev + 1, nextHLC(), s_.deviceId, root, names, signer, *random_);
    const KeyringInner newInner = keyring.openInner(root);

    // The keyring and this computer's device record are written and queued
    // before anything else relies on the new generation; on failure the
    // previous keyring stays trusted.
    adoptKeyring(keyring, newInner, &pouchKey, true);

    gens_.insert_or_assign(next, pouchKey.copy());
    for (const auto& [gen, key] : table) gens_.insert_or_assign(gen, key.copy());
}

}  // namespace morvane
