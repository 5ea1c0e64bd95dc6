#pragma once
// The passwords of cloud database servers, kept in the user's Secret Service
// (one item per server, under "user@host:port/database"). Stored once with
// the morvane-cloud-password command; read by the live cloud database at
// each connection. Nothing here asks the user to unlock a keyring.

#include <optional>
#include <string>

#include "PouchCore/Ports/PostgresCloudDatabase.h"
#include "model/SecretBytes.h"

namespace morvane::CloudPasswords {

// The server's password; none when none is stored or the Secret Service
// cannot give it (libpq's password file is then used).
std::optional<SecretBytes> read(const PostgresTarget& target);
// Stores (or replaces) the server's password; false when the Secret
// Service cannot store it.
bool store(const PostgresTarget& target, const SecretBytes& password);
// Removes the server's password; false when there was none or it cannot be removed.
bool remove(const PostgresTarget& target);

}  // namespace morvane::CloudPasswords
