#pragma once
// One item the engine keeps outside its sealed files: the synced root item
// and the three items that belong to this machine alone.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "model/Hashing.h"
#include "model/LocalizedText.h"

namespace morvane {

struct KeychainItem {
    std::string service;
    std::string account;
    // True: shared by the user's keyring; false: this machine (and this pouch
    // folder) only.
    bool synced = false;
    // The name shown in keyring tools; absent for every fixed item.
    std::optional<LocalizedText> label;

    // `label` when present, else the pouch-key label for a synced item and
    // the this-machine label for a local one.
    const LocalizedText& shownLabel() const;

    static const LocalizedText& pouchKeyLabel();
    static const LocalizedText& thisMacLabel();

    // The fixed items, each made once on first use.
    static const KeychainItem& root();
    static const KeychainItem& thisMacKey();
    static const KeychainItem& stateCounter();
    static const KeychainItem& deviceId();
    // [thisMacKey, stateCounter, deviceId]: what forgetting this machine deletes.
    static const std::vector<KeychainItem>& thisMacItems();

    friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
    std::size_t hash() const noexcept { return HashBuilder().add(service).add(account).add(synced).add(label).value(); }
};

// The agent's keychain access group: every item and both device keys live in it.
struct PouchKeychain {
    static constexpr const char* group = "KX7WQ2PJ4N.dev.morvane.app.agent";
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::KeychainItem)
