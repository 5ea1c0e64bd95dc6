#include "PouchCore/Ports/KeychainStore.h"

#include "model/CoreError.h"

namespace morvane {

void KeychainStore::add(const KeychainItem& item, const SecretBytes& data) {
    if (read(item)) throw CoreError("exists", "the Keychain item is already there");
    write(item, data);
}

std::optional<SecretBytes> KeychainStore::readKey(const KeychainItem& item) {
    auto data = read(item);
    if (!data) return std::nullopt;
    // The read's own buffer is released (and wiped) when `data` goes; it may
    // be shared with the store, so it is not wiped here.
    return data->copy();
}

}  // namespace morvane
