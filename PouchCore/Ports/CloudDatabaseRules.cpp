// The rules every cloud database shares; see the header.

#include "PouchCore/Ports/CloudDatabaseRules.h"

#include <errno.h>
#include <sys/random.h>

#include <array>

#include "model/Hex.h"

namespace morvane::cloudrules {

// The buffer sets the limit of 32 bytes. Each byte gives two digits, so 16 bytes become 32
// characters.
std::string randomHex(std::size_t bytes) {
    std::array<unsigned char, 32> buf{};
    std::size_t got = 0;
    while (got < bytes) {
        // The call may give fewer bytes than asked or be interrupted by a signal, so the loop goes
        // on from what it has.
        const ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw CloudDatabaseError(CloudErrorCode::internalError, "no random bytes for the cloud database");
        }
        got += static_cast<std::size_t>(n);
    }
    return hexEncode(std::span<const std::uint8_t>(buf.data(), bytes));
}

// Counts bytes, not characters: 85 Korean syllables of three UTF-8 bytes each just fit.
bool validName(const std::string& name) { return !name.empty() && name.size() <= maxNameBytes; }

// The transport keeps its own list of the same two types; a new type has to be added to both.
bool allowedType(const std::string& type) { return type == "Item" || type == "Device"; }

void checkZoneName(const std::string& zone) {
    if (!validName(zone)) throw CloudDatabaseError(CloudErrorCode::invalidArguments, "the zone name is not valid");
}

CloudDatabaseError expired() {
    return CloudDatabaseError(CloudErrorCode::changeTokenExpired, "the change token has expired");
}

std::optional<int> saveRefusal(const CloudRecord& record, std::size_t payloadLimit,
                               std::optional<int> zoneError) {
    // The record's own faults come first, so a bad name is reported as such even when the zone is
    // missing too.
    if (!validName(record.recordName) || !allowedType(record.recordType)) return CloudErrorCode::invalidArguments;
    if (record.payload.size() > payloadLimit) return CloudErrorCode::limitExceeded;
    return zoneError;
}

CloudAccount accountStatusAfter(const std::function<void()>& reach) {
    try {
        reach();
        return CloudAccount::available;
    } catch (const CloudDatabaseError& e) {
        return e.code() == CloudErrorCode::notAuthenticated ? CloudAccount::noAccount
                                                            : CloudAccount::temporarilyUnavailable;
    } catch (...) {
        // Errors of other kinds end here too, so the caller gets a status and no exception.
        return CloudAccount::couldNotDetermine;
    }
}

}  // namespace morvane::cloudrules
