/*
 * Maps the cloud's error numbers to a name, a retry decision and the PouchError shown for an
 * operation. The three mappings are independent, so a new number has to be weighed in each: 23 has
 * a name, is retried and counts as offline, while 20 is retried but ends as syncFailed.
 */
#include "PouchCore/Ports/CloudErrors.h"

#include <array>
#include <utility>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/CloudTransport.h"

namespace morvane {

namespace {

// The size must match the list: a larger one would add entries with number 0 and a null name,
// which cannot become a string.
constexpr std::array<std::pair<int, const char*>, 22> errorNames{{
    {1, "internalError"},
    {2, "partialFailure"},
    {3, "networkUnavailable"},
    {4, "networkFailure"},
    {5, "badContainer"},
    {6, "serviceUnavailable"},
    {7, "requestRateLimited"},
    {8, "missingEntitlement"},
    {9, "notAuthenticated"},
    {10, "permissionFailure"},
    {11, "unknownItem"},
    {12, "invalidArguments"},
    {14, "serverRecordChanged"},
    {15, "serverRejectedRequest"},
    {20, "operationCancelled"},
    {21, "changeTokenExpired"},
    {23, "zoneBusy"},
    {25, "quotaExceeded"},
    {26, "zoneNotFound"},
    {27, "limitExceeded"},
    {28, "userDeletedZone"},
    {36, "accountTemporarilyUnavailable"},
}};

}  // namespace

std::string cloudErrorName(int code) {
    for (const auto& [number, name] : errorNames)
        if (number == code) return name;
    return "ckError" + std::to_string(code);
}

// The session keeps a record's pending version when this is true and drops it when it is false, so
// a number added here also keeps its record waiting.
bool cloudErrorRetries(int code) {
    switch (code) {
        case 3:   // network unavailable
        case 4:   // network failure
        case 6:   // service unavailable
        case 7:   // request rate limited
        case 9:   // not authenticated
        case 20:  // operation cancelled
        case 23:  // zone busy
        case 36:  // account temporarily unavailable
            return true;
        default:
            return false;
    }
}

LocalizedText cloudFullMessage() {
    return LocalizedText("Your cloud storage is full. Changes wait on this computer until there is room again.",
                         "클라우드 저장 공간이 가득 찼습니다. 공간이 생길 때까지 변경 사항은 이 컴퓨터에서 기다립니다.");
}

// Retrying and reporting differ on purpose of the caller: 9 and 36 are retried, yet an operation
// that fails with them reports the account.
PouchError cloudPouchErrorOfCode(int code) {
    switch (code) {
        case 3:
        case 4:
        case 6:
        case 7:
        case 23:
            return PouchError(PouchError::Code::offline);
        case 5:
        case 8:
        case 9:
        case 10:
        case 36:
            return cloudNotSignedIn();
        case 25:
            return PouchError(PouchError::Code::full, cloudFullMessage());
        default:
            return PouchError(PouchError::Code::syncFailed);
    }
}

PouchError cloudPouchError(std::exception_ptr error) noexcept {
    try {
        // Rethrowing a null pointer is undefined, so null skips this and ends as syncFailed below.
        if (error) std::rethrow_exception(error);
    } catch (const CloudDatabaseError& e) {
        return cloudPouchErrorOfCode(e.code());
    } catch (...) {
    }
    return PouchError(PouchError::Code::syncFailed);
}

}  // namespace morvane
