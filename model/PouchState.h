#pragma once
// The one summary of the pouch that every surface shows and the socket
// carries. Built afresh by the engine whenever it is asked.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/Hashing.h"
#include "model/JSONValue.h"
#include "model/Limits.h"
#include "model/LockMode.h"
#include "model/PouchSetup.h"
#include "model/SyncState.h"
#include "model/UpdateState.h"

namespace morvane {

struct PouchState {
    bool exists = false;  // set exactly when `setup` is ready, by the engine
    bool locked = true;
    LockMode lockMode = LockMode::withMac;
    bool passwordOn = false;
    bool recoveryKeyMade = false;
    std::int64_t count = 0;  // live items, Recently Deleted not counted
    std::int64_t limit = Limits::items;
    SyncState sync;
    std::string thisMac;
    std::optional<std::string> secureInputApp;
    PouchSetup setup = PouchSetup::noPouch;
    std::optional<UpdateState> update;  // left absent by the engine

    PouchState() = default;
    // Without a `setup`, it is ready when the pouch exists and noPouch when
    // it does not; a given setup is kept whatever `exists` says.
    PouchState(bool exists, bool locked, LockMode lockMode, bool passwordOn, bool recoveryKeyMade,
               std::int64_t count, std::int64_t limit, SyncState sync, std::string thisMac,
               std::optional<std::string> secureInputApp = std::nullopt,
               std::optional<PouchSetup> setup = std::nullopt, std::optional<UpdateState> update = std::nullopt);

    friend bool operator==(const PouchState&, const PouchState&) = default;
    std::size_t hash() const noexcept;

    JSONValue toJSON() const;
    static PouchState fromJSON(const JSONValue& value);
};

}  // namespace morvane

MORVANE_STD_HASH(morvane::PouchState)
