#pragma once
// The in-memory keychain. Synced items live in a MemorySyncedKeychain that
// several MemoryKeychain instances share, as two machines share the user's
// synced keyring; local items stay with their own MemoryKeychain.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "PouchCore/Ports/KeychainStore.h"

namespace morvane {

class MemorySyncedKeychain {
public:
    bool isEmpty() const;

private:
    friend class MemoryKeychain;
    mutable std::mutex lock_;
    std::map<std::string, SecretBytes> items_;
};

class MemoryKeychain final : public KeychainStore {
public:
    explicit MemoryKeychain(std::shared_ptr<MemorySyncedKeychain> synced);

    std::optional<SecretBytes> read(const KeychainItem& item) override;
    void write(const KeychainItem& item, const SecretBytes& data) override;
    void remove(const KeychainItem& item) override;
    void add(const KeychainItem& item, const SecretBytes& data) override;
    // readKey: the interface's default.

    const std::shared_ptr<MemorySyncedKeychain>& synced() const { return synced_; }

    // While true every operation fails as a locked keychain does.
    std::atomic<bool> unavailable{false};

private:
    // Runs fn on the map that holds the item, under that map's own lock.
    template <class Fn>
    decltype(auto) withMap(const KeychainItem& item, Fn&& fn);

    std::mutex lock_;
    std::map<std::string, SecretBytes> local_;
    std::shared_ptr<MemorySyncedKeychain> synced_;
};

}  // namespace morvane
