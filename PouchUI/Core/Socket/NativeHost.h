#pragma once
// What the window dispatcher asks of the agent's own surfaces: the sheets,
// the capture card, the save panel and the file preview. Implemented by the
// surfaces coordinator; every call is made on the main executor. Failures
// are thrown as PouchError (a user who cancels a sheet, for instance).

#include <memory>
#include <string>

#include "PouchUI/Core/Socket/PasswordAction.h"
#include "PouchUI/Core/Socket/RecoveryKeyAction.h"
#include "model/Async/Cancellation.h"
#include "model/Async/Task.h"
#include "model/SecretBytes.h"

namespace morvane {

class NativeHost {
public:
    virtual ~NativeHost() = default;

    // Shows the item's value in the reveal sheet; true when it was shown.
    virtual Task<bool> reveal(std::string itemId) = 0;
    // Saves a copy of a stored file where the user chooses; true when saved.
    virtual Task<bool> export_(std::string itemId) = 0;
    // Shows a stored file in the preview window; true when shown.
    virtual Task<bool> quickLook(std::string itemId) = 0;
    // Closes the list panel and opens the capture card; returns at once.
    virtual void openCard() = 0;
    // Starts adding a file in the agent; returns at once. `requester` is
    // cancelled when whoever asked goes away (none when it can't).
    virtual void addFile(std::shared_ptr<Cancellation> requester) = 0;
    // Runs the edit sheet for the item's value or note until it closes.
    virtual Task<void> editValue(std::string itemId) = 0;
    // Runs the password sheet in the given mode until it closes.
    virtual Task<void> password(PasswordAction action) = 0;
    // Runs the recovery-key sheet in the given mode until it closes.
    virtual Task<void> recoveryKey(RecoveryKeyAction action) = 0;
    // Asks the user for the pouch password; the caller wipes it.
    virtual Task<SecretBytes> confirmPassword() = 0;
};

}  // namespace morvane
