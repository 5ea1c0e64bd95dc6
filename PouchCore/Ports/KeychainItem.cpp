/*
 * Holds the fixed keychain items and the two default labels as function-local statics, so callers
 * on different threads get the same object by reference without an initialisation race.
 */
#include "PouchCore/Ports/KeychainItem.h"

namespace morvane {

const LocalizedText& KeychainItem::pouchKeyLabel() {
    static const LocalizedText text("Morvane pouch key", "모르베인 파우치 키");
    return text;
}

const LocalizedText& KeychainItem::thisMacLabel() {
    static const LocalizedText text("Morvane (this computer)", "모르베인 (이 컴퓨터)");
    return text;
}

const LocalizedText& KeychainItem::shownLabel() const {
    // An explicit label wins even on a synced item; the synced flag only picks between the
    // defaults.
    if (label) return *label;
    return synced ? pouchKeyLabel() : thisMacLabel();
}

const KeychainItem& KeychainItem::root() {
    static const KeychainItem item{"dev.morvane.app.pouch", "root-v1", true, std::nullopt};
    return item;
}

const KeychainItem& KeychainItem::thisMacKey() {
    static const KeychainItem item{"dev.morvane.app.pouch.local", "this-mac-key", false, std::nullopt};
    return item;
}

const KeychainItem& KeychainItem::stateCounter() {
    static const KeychainItem item{"dev.morvane.app.pouch.local", "state-seq", false, std::nullopt};
    return item;
}

const KeychainItem& KeychainItem::deviceId() {
    static const KeychainItem item{"dev.morvane.app.pouch.local", "device-id", false, std::nullopt};
    return item;
}

const std::vector<KeychainItem>& KeychainItem::thisMacItems() {
    // Calling the accessors builds each item before it is copied in, so static initialisation
    // order cannot matter.
    static const std::vector<KeychainItem> items{thisMacKey(), stateCounter(), deviceId()};
    return items;
}

}  // namespace morvane
