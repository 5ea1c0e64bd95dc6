#pragma once
// Shows one stored value for ten seconds after the owner confirms their
// presence, then hides it and wipes the controller's copy. The countdown
// is measured against a deadline on a monotonic clock: each tick shows the
// whole seconds left and the sheet closes as soon as the deadline passes,
// however late a tick arrives. A lock (the lock generation moving on)
// closes a shown value at once and drops one that arrives after it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

// Seconds on a clock that never goes back.
using MonotonicClock = std::function<double()>;
MonotonicClock steadyClock();

class RevealController {
public:
    static constexpr int seconds = 10;

    RevealController(std::shared_ptr<SheetWindow> sheet, Executor& main, std::shared_ptr<LockGeneration> locks,
                     MonotonicClock clock = steadyClock());
    ~RevealController();
    RevealController(const RevealController&) = delete;
    RevealController& operator=(const RevealController&) = delete;

    // True once the sheet shows the value; false when the window did not
    // show it (the value is wiped and onNotShown says so). notFound for an
    // unknown id (before any prompt); the service's errors unchanged;
    // cancelled when a lock came while the value was being read.
    Task<bool> reveal(std::string id, PouchService& service, Language language);

    bool visible() const { return sheet_->visible(); }
    void close() { sheet_->close(); }

    // Told, with the item's title, when the value was read but the sheet
    // did not come up to show it.
    std::function<void(const std::string&)> onNotShown;

    // For tests: the seconds left, the copy held.
    int secondsLeft() const { return secondsLeft_; }
    const std::optional<SecretBytes>& held() const { return held_; }
    const std::shared_ptr<RevealModel>& model() const { return model_; }

private:
    void tick(Language language);
    void scheduleTick(Language language);
    void clear();

    std::shared_ptr<SheetWindow> sheet_;
    Executor& main_;
    std::shared_ptr<LockGeneration> locks_;
    MonotonicClock clock_;
    std::size_t lockToken_ = 0;
    std::shared_ptr<ExecutorCancellable> timer_;
    std::optional<SecretBytes> held_;
    std::shared_ptr<RevealContent> content_;
    std::optional<ItemHead> head_;
    int secondsLeft_ = seconds;
    double deadline_ = 0;
    std::shared_ptr<RevealModel> model_;
    // Ticks and handlers hold this weakly.
    std::shared_ptr<RevealController*> self_;
};

}  // namespace morvane
