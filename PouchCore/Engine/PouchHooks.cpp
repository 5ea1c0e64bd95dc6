// Steps of starting and of the sync that belong to the keys, membership and
// sync work, and the item operations: each is a placeholder until that work
// lands. A placeholder that stands for an action the caller relies on
// refuses with `unsupported` rather than pretend it happened.

#include "PouchCore/Engine/Pouch.h"

namespace morvane {

namespace {
PouchError unsupported() { return PouchError(PouchError::Code::unsupported); }
}  // namespace

// ---------------------------------------------------------------- start and sync steps

// The iCloud account check against LocalState.accountHash.
Task<void> Pouch::checkAccount() { co_return; }
// Starts the transport with the saved cloud state.
void Pouch::startTransport() {}
// Takes up a join that an earlier run left unfinished.
Task<void> Pouch::continueJoin() { co_return; }
// Opens the pouch key of the trusted generation when no presence is needed.
void Pouch::loadKeysAtStart() {}
// Re-seals stored records to LocalState.resealTo.
void Pouch::resealRecords() {}
// Hands the outbox to the transport.
void Pouch::flushOutbox() {}
// One sync round (fetch, merge, send).
Task<void> Pouch::syncRound() { co_return; }
// Starts a sync round in the background.
void Pouch::scheduleSync() {}
// The deletions from iCloud held back for the user.
std::optional<PausedPurges> Pouch::pausedPurgeSummary() const { return std::nullopt; }

// ---------------------------------------------------------------- transport reports

void Pouch::cloudFetched(const std::vector<CloudRecord>&, const std::vector<std::string>&) {}
void Pouch::cloudSent(const CloudSendResult&) {}
void Pouch::cloudZoneDeleted() {}
void Pouch::cloudAccountChanged(CloudAccount) {}
void Pouch::cloudSignedIn() {}
void Pouch::cloudStateChanged(const CloudBytes&) {}

// ---------------------------------------------------------------- item, lock and membership operations

void Pouch::lock() { throw unsupported(); }

Task<void> Pouch::unlock(std::string) {
    throw unsupported();
    co_return;
}

Task<void> Pouch::removeDevice(std::string) {
    throw unsupported();
    co_return;
}

}  // namespace morvane
