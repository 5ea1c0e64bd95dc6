#pragma once
// What the person sees after a copy, a tuck-in or a delete: the tray
// icon's clipboard countdown and the HUD with the copy's title; the tuck-in
// toast 0.312 s after the tray icon's tuck animation; the delete toast;
// Undo and Mark Used as fire-and-forget service calls whose results the
// pouch's own change notices bring to the surfaces. The coordinator owns
// one and wires its hooks. A lock that runs between the copy and its HUD
// (the lock generation moved on since `lockSeen`) shows no HUD.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Notices/HUDController.h"
#include "PouchUI/Core/Notices/ToastController.h"
#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "model/Async/Executor.h"
#include "model/ItemHead.h"
#include "model/PouchService.h"

namespace morvane {

// The HUD's title for a copy: by the receipt's variant, "Copied {name}",
// "Copied {name} as {env}=…" (env empty without an env name), "Copied the
// account of {name}", or "Copied code {i} of {n}" (i 1 without a code
// number, n 0 without codes facts). The item's name and env name give way
// when the HUD's line is too narrow.
CutText hudTitle(const CopyReceipt& receipt, const ItemHead& head, const Words& words);

class CopyFeedback {
public:
    CopyFeedback(Executor& main, PouchService& service, HUDController& hud, ToastController& toast,
                 std::shared_ptr<LockGeneration> locks);
    ~CopyFeedback();
    CopyFeedback(const CopyFeedback&) = delete;
    CopyFeedback& operator=(const CopyFeedback&) = delete;

    // Hooks the coordinator sets.
    std::function<Language()> language = [] { return Language::en; };
    // The tray icon's clipboard countdown for this many seconds.
    std::function<void(int seconds)> startCountdown;
    // The tray icon's frame (y-up), or none.
    std::function<std::optional<PanelRect>()> anchor;
    // The tray icon's tuck animation (it skips it under reduced motion).
    std::function<void()> playTucked;
    // Opens the window app at an item (Edit on the tuck-in toast).
    std::function<void(std::optional<std::string> id)> openItem;
    // The delete toast's Undo brought this item back (the list panel
    // selects its row).
    std::function<void(const std::string& id)> restored;

    // After a copy: the countdown always; the HUD only when `hud` and no
    // lock ran since `lockSeen` (none: not checked).
    void showCopied(const CopyReceipt& receipt, const ItemHead& head, bool hud,
                    std::optional<std::uint64_t> lockSeen = std::nullopt);
    // After a tuck-in: the tuck animation now, the toast 0.312 s later.
    void tucked(const std::vector<ItemHead>& items, UndoToken undo, const ToastContent& content);
    // After a delete: "Deleted {name}." with Undo.
    void deleted(const ItemHead& head, UndoToken undo);
    // Mark Used on the HUD of a copied code: marks the item's next code
    // while `leftAtCopy` codes are still left (the count when the copy was
    // made), else nothing.
    void markUsed(const std::string& id, std::optional<std::int64_t> leftAtCopy);
    // The pouch could not take an operation back: a toast says so, with
    // the pouch's reason when there is one.
    void undoFailed(const std::optional<LocalizedText>& reason);

private:
    // `restores`: the item a delete's undo brings back, told to `restored`
    // once the undo has worked.
    void startUndo(UndoToken token, std::optional<std::string> restores);
    // A toast's Undo: starts the undo at its first click only.
    std::function<void()> undoButton(UndoToken token, std::optional<std::string> restores = std::nullopt);

    Executor& main_;
    PouchService& service_;
    HUDController& hud_;
    ToastController& toast_;
    std::shared_ptr<LockGeneration> locks_;
    std::shared_ptr<CopyFeedback*> self_;
};

}  // namespace morvane
