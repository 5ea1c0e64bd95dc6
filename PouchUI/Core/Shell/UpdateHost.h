#pragma once
// What the window dispatcher asks of update coordination. Called on the
// main executor.

#include "model/UpdateState.h"

namespace morvane {

class UpdateHost {
public:
    virtual ~UpdateHost() = default;

    // Where updating stands now.
    virtual UpdateState state() = 0;
    // Starts a check unless one is running (or an install is under way) and
    // returns the state.
    virtual UpdateState checkNow() = 0;
    // Starts installing the version that is ready; throws PouchError
    // updateRefused (with its two-language text) when none is ready.
    virtual void installNow() = 0;
};

}  // namespace morvane
