/*
 * Keeps secrets in maps inside the process, keyed by service and account. Each operation hands a
 * small function to withMap, which refuses while the keychain is switched to unavailable, then
 * picks the shared or the local map and holds that map's mutex while the function runs. Instances
 * built on the same MemorySyncedKeychain see each other's synced items.
 */
#include "PouchCore/Ports/MemoryKeychain.h"

#include "model/CoreError.h"

namespace morvane {

namespace {

// The synced flag is not part of the key: a synced and a local item with the same service and
// account stay separate because they live in different maps.
std::string itemKey(const KeychainItem& item) { return item.service + "|" + item.account; }

}  // namespace

bool MemorySyncedKeychain::isEmpty() const {
    std::lock_guard guard(lock_);
    return items_.empty();
}

MemoryKeychain::MemoryKeychain(std::shared_ptr<MemorySyncedKeychain> synced) : synced_(std::move(synced)) {
    if (!synced_) synced_ = std::make_shared<MemorySyncedKeychain>();
}

// fn must not call back into an operation on the same map: std::mutex is not recursive.
template <class Fn>
decltype(auto) MemoryKeychain::withMap(const KeychainItem& item, Fn&& fn) {
    if (unavailable.load()) throw CoreError("locked", "the keychain is locked");
    const std::string key = itemKey(item);
    if (item.synced) {
        std::lock_guard guard(synced_->lock_);
        return fn(synced_->items_, key);
    }
    std::lock_guard guard(lock_);
    return fn(local_, key);
}

// Stored buffers never leave the map: reads hand out copies and writes keep
// copies, so a caller's wipe cannot reach the store.
std::optional<SecretBytes> MemoryKeychain::read(const KeychainItem& item) {
    return withMap(item, [](auto& map, const std::string& key) -> std::optional<SecretBytes> {
        auto it = map.find(key);
        if (it == map.end()) return std::nullopt;
        return it->second.copy();
    });
}

void MemoryKeychain::write(const KeychainItem& item, const SecretBytes& data) {
    withMap(item, [&](auto& map, const std::string& key) { map.insert_or_assign(key, data.copy()); });
}

void MemoryKeychain::remove(const KeychainItem& item) {
    withMap(item, [](auto& map, const std::string& key) { map.erase(key); });
}

void MemoryKeychain::add(const KeychainItem& item, const SecretBytes& data) {
    withMap(item, [&](auto& map, const std::string& key) {
        // The test and the insertion run under one lock, so of two threads adding the same item
        // one gets "exists".
        if (map.count(key)) throw CoreError("exists", "the Keychain item is already there");
        map.emplace(key, data.copy());
    });
}

}  // namespace morvane
