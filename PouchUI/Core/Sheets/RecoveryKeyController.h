#pragma once
// Has the pouch make a new recovery key and shows it once, so the person
// can write it down. When the pouch has a password the first try is
// refused and the controller asks its caller for the password and tries
// once more. The key and its display form are wiped when the sheet closes;
// a lock closes the sheet, and a key that arrives after a lock is dropped.

#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

class RecoveryKeyController {
public:
    using AskPassword = std::function<Task<SecretBytes>()>;

    RecoveryKeyController(std::shared_ptr<SheetWindow> sheet, std::shared_ptr<LockGeneration> locks);
    ~RecoveryKeyController();
    RecoveryKeyController(const RecoveryKeyController&) = delete;
    RecoveryKeyController& operator=(const RecoveryKeyController&) = delete;

    Task<void> show(PouchService& service, Language language, AskPassword askPassword);

    bool visible() const { return sheet_->visible(); }
    void close() { sheet_->close(); }
    const std::optional<SecretBytes>& held() const { return held_; }

private:
    void clear();

    std::shared_ptr<SheetWindow> sheet_;
    std::shared_ptr<LockGeneration> locks_;
    std::size_t lockToken_ = 0;
    std::optional<SecretBytes> held_;
    std::optional<SecretBytes> shown_;
    std::shared_ptr<RecoveryKeyController*> self_;
};

}  // namespace morvane
