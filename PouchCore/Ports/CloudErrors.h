#pragma once
// How the cloud's error numbers reach the engine: a name for every failed
// record in a send result, whether the sync engine keeps such a change and
// tries again by itself, and the PouchError an operation fails with.

#include <exception>
#include <string>

#include "model/LocalizedText.h"
#include "model/PouchError.h"

namespace morvane {

// The name reported in CloudSendResult.failed: "serverRecordChanged" for 14,
// "quotaExceeded" for 25; a number without a name gives "ckError" and the
// number in decimal ("ckError13").
std::string cloudErrorName(int code);

// True for the transient causes the sync engine retries on its own
// (network, service, rate limit, sign-in, cancelled, busy zone, account
// temporarily unavailable): the change stays queued.
bool cloudErrorRetries(int code);

// The message of `full`: the cloud account's storage is full (on this
// platform the disk that holds the cloud folder) and changes wait here.
LocalizedText cloudFullMessage();

// The PouchError of a cloud error number: offline for transient network and
// service trouble, noICloud for account and container problems, full for a
// full storage, syncFailed for anything else. Never carries an item id.
PouchError cloudPouchErrorOfCode(int code);

// Any error to a PouchError: a CloudDatabaseError by its number, every other
// error (a PouchError included) as syncFailed. Never fails.
PouchError cloudPouchError(std::exception_ptr error) noexcept;

}  // namespace morvane
