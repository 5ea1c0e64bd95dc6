/*
 * Maps a server target to one set of Secret Service attributes used to read, store and remove its
 * password, turning exceptions into empty or false results.
 */
#include "PouchCore/Ports/CloudPasswords.h"

#include "PouchCore/Ports/SystemKeychain.h"

namespace morvane::CloudPasswords {

namespace {

// The attributes the items have always been stored under: the kind's name
// and the server.
SecretServiceItems::Attributes attributesOf(const PostgresTarget& target) {
    // Reading, storing and removing all pass this same pair, so changing either value would leave
    // passwords already stored out of reach.
    return {{"xdg:schema", "dev.morvane.app.CloudDatabase"}, {"server", target.key()}};
}

}  // namespace

std::optional<SecretBytes> read(const PostgresTarget& target) {
    try {
        return SecretServiceItems::read(attributesOf(target));
    } catch (...) {
        return std::nullopt;
    }
}

bool store(const PostgresTarget& target, const SecretBytes& password) {
    try {
        // The label plays no part in finding the item: read() and remove() pass the attributes
        // alone.
        SecretServiceItems::write(attributesOf(target), "Morvane cloud database " + target.key(), password);
        return true;
    } catch (...) {
        return false;
    }
}

bool remove(const PostgresTarget& target) {
    try {
        return SecretServiceItems::remove(attributesOf(target));
    } catch (...) {
        return false;
    }
}

}  // namespace morvane::CloudPasswords
