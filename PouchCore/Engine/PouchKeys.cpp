// The keys the engine reaches at building and for its state: the synced
// root key, the keyring this machine trusts, the set-up stage, and the pouch
// keys held in memory.

#include <algorithm>

#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/KeychainItem.h"

namespace morvane {

std::optional<SecretBytes> Pouch::readRootKey() {
    std::optional<SecretBytes> key;
    try {
        key = env_.keychain->readKey(KeychainItem::root());
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
    if (!key) return std::nullopt;
    if (key->count() != 32) {
        key->wipe();
        return std::nullopt;
    }
    return key;
}

void Pouch::loadTrustedKeyring() {
    if (!s_.keyring || !s_.keyringInner) return;
    try {
        Keyring keyring = Keyring::parse(*s_.keyring);
        KeyringInner inner = KeyringInner::parse(*s_.keyringInner);
        trusted_ = Trusted{std::move(keyring), std::move(inner)};
    } catch (...) {
        // Left as it was: the set-up stage decides what the user sees.
    }
}

void Pouch::refreshSetup() {
    const auto decide = [this]() -> PouchSetup {
        if (s_.removed) return PouchSetup::removed;
        if (trusted_ && trusted_->inner.device(s_.deviceId)) return PouchSetup::ready;

        std::optional<Keyring> candidate;
        if (s_.candidate) {
            try {
                candidate = Keyring::parse(*s_.candidate);
            } catch (...) {
            }
        }
        if (candidate) {
            std::optional<KeyringInner> inner;
            try {
                if (auto root = readRootKey()) {
                    inner = candidate->openInner(*root);
                    root->wipe();
                }
            } catch (...) {
            }
            if (inner) {
                const auto& removed = inner->removed;
                if (std::find(removed.begin(), removed.end(), s_.deviceId) != removed.end())
                    return PouchSetup::removed;
                return inner->mode == PouchKDF::Mode::pw ? PouchSetup::needsPassword : PouchSetup::joining;
            }
            return candidate->recovery ? PouchSetup::needsRecoveryKey : PouchSetup::waitingForICloud;
        }
        if (!trusted_) return s_.fetchedOnce ? PouchSetup::noPouch : PouchSetup::waitingForICloud;
        return PouchSetup::joining;
    };
    const PouchSetup next = decide();
    if (next == setup_) return;
    setup_ = next;
    notify(PouchChange::state);
}

void Pouch::wipeKeys() noexcept {
    for (auto& [gen, key] : gens_) key.wipe();
    gens_.clear();
}

bool Pouch::isLockedForKeys() const {
    if (!trusted_) return false;
    return s_.names.count(std::to_string(trusted_->keyring.gen)) == 0;
}

}  // namespace morvane
