/*
 * Has a recovery key made, shows it in the sheet and wipes the held buffers once the sheet closes
 * or the controller goes. show first tries without a password, asks for one only if the service
 * demands it, and compares the lock generation before anything is displayed. The sheet and lock
 * callbacks reach the controller through a weak handle.
 */
#include "PouchUI/Core/Sheets/RecoveryKeyController.h"

#include "PouchUI/Core/Sheets/SheetText.h"

namespace morvane {
namespace {

template <class Fn>
auto weakly(const std::shared_ptr<RecoveryKeyController*>& self, Fn fn) {
    // Holds the handle weakly, so once the destructor resets self_ a late callback does nothing.
    return [weak = std::weak_ptr<RecoveryKeyController*>(self), fn] {
        if (auto s = weak.lock()) fn(**s);
    };
}

}  // namespace

RecoveryKeyController::RecoveryKeyController(std::shared_ptr<SheetWindow> sheet,
                                             std::shared_ptr<LockGeneration> locks)
    : sheet_(std::move(sheet)), locks_(std::move(locks)), self_(std::make_shared<RecoveryKeyController*>(this)) {
    sheet_->staysOnBlur = true;
    sheet_->onClose = weakly(self_, [](RecoveryKeyController& c) { c.clear(); });
    lockToken_ = locks_->listen(weakly(self_, [](RecoveryKeyController& c) { c.close(); }));
}

RecoveryKeyController::~RecoveryKeyController() {
    locks_->unlisten(lockToken_);
    // With the handle and onClose gone, close no longer leads back here, so clear is called
    // directly.
    self_.reset();
    sheet_->onClose = nullptr;
    sheet_->close();
    clear();
}

Task<void> RecoveryKeyController::show(PouchService& service, Language language, AskPassword askPassword) {
    // Taken before the first wait, so a lock during any later one shows as a different value.
    const auto generation = locks_->value();
    std::weak_ptr<RecoveryKeyController*> weak = self_;
    std::optional<SecretBytes> key;
    // The flag carries the case out of the handler, since co_await isn't allowed inside a catch
    // block.
    bool needsPassword = false;
    try {
        key = co_await service.makeRecoveryKey(std::nullopt);
    } catch (const PouchError& e) {
        if (e.code != PouchError::Code::passwordNeeded) throw;
        needsPassword = true;
    }
    if (needsPassword) {
        SecretBytes password = co_await askPassword();
        // Holding the error back lets the password be wiped on success and failure alike.
        std::exception_ptr error;
        try {
            key = co_await service.makeRecoveryKey(password);
        } catch (...) {
            error = std::current_exception();
        }
        password.wipe();
        if (error) std::rethrow_exception(error);
    }
    // expired is tested first: if the controller is gone, locks_ must not be read.
    if (weak.expired() || locks_->value() != generation) {
        // Locked while the key was being made: it never reaches the screen.
        if (key) key->wipe();
        throw PouchError(PouchError::Code::cancelled);
    }
    sheet_->close();  // an earlier key is wiped first
    held_ = std::move(*key);
    shown_ = recoveryKeyDisplay(*held_);
    RecoveryKeySheet body;
    body.key = *held_;
    body.shown = *shown_;
    body.onDone = weakly(self_, [](RecoveryKeyController& c) { c.close(); });
    sheet_->show(language, std::move(body));
}

void RecoveryKeyController::clear() {
    if (held_) held_->wipe();
    if (shown_) shown_->wipe();
    held_.reset();
    shown_.reset();
}

}  // namespace morvane
