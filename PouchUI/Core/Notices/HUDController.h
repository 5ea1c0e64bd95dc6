#pragma once
// The HUD that confirms a copy: the copy's title, "Clears in N s" with a
// draining ring, and "Mark Used" after a one-time code. It hangs under the
// tray icon for 2.5 s (6 s with Mark Used), held while the pointer rests
// on it. Its countdown ticks every second and outlives the HUD: it goes on
// in the model after the HUD has faded until it reaches 0, a new show
// replaces it or dismiss() stops it. Each show tells the screen reader
// "Copied, clears in N seconds" without naming the item.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Notices/Announcer.h"
#include "PouchUI/Core/Notices/NoticePanel.h"
#include "model/Async/Executor.h"
#include "model/PouchService.h"

namespace morvane {

class HUDController {
public:
    HUDController(std::shared_ptr<NoticeWindow> window, Executor& main,
                  std::shared_ptr<Announcer> announcer = nullptr);
    ~HUDController();
    HUDController(const HUDController&) = delete;
    HUDController& operator=(const HUDController&) = delete;

    // Shows the HUD for a copy with `title` (made by the caller; its names
    // give way to fit the HUD's line), anchored
    // below `anchor` (the tray icon's frame, y-up; none: near the right end
    // of the main screen's top). Mark Used runs `onMarkUsed`, stops the
    // countdown and fades the HUD out.
    void show(const CopyReceipt& receipt, const CutText& title, Language language,
              std::optional<PanelRect> anchor, std::function<void()> onMarkUsed);
    // Stops the countdown and hides the HUD.
    void dismiss();

    // The model of the HUD shown last, or none.
    const std::shared_ptr<HUDModel>& model() const { return model_; }
    // The countdown is running.
    bool counting() const { return timer_ != nullptr; }
    NoticePanel& notice() { return notice_; }

private:
    void tick();
    void stopCountdown();

    NoticePanel notice_;
    Executor& main_;
    std::shared_ptr<Announcer> announcer_;
    std::shared_ptr<ExecutorCancellable> timer_;
    std::shared_ptr<HUDModel> model_;
    std::shared_ptr<HUDController*> self_;
};

}  // namespace morvane
