#pragma once
// Replaces the value of a stored item, or edits a note's text, in a sheet.
// A note is read (after the owner confirms) before the sheet opens; while
// it is being read the controller already counts as busy, so a second
// request is refused rather than left waiting for ever. A lock while the
// note is read drops the text; a lock while the sheet shows closes it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

class EditController {
public:
    EditController(std::shared_ptr<SheetWindow> sheet, Executor& main, std::shared_ptr<LockGeneration> locks);
    ~EditController();
    EditController(const EditController&) = delete;
    EditController& operator=(const EditController&) = delete;

    // Returns once the new value is saved. busy while a flow runs or the
    // sheet shows; notFound for an unknown id; the reading's error; the
    // save's error other than a cancelled confirmation; cancelled when the
    // sheet closes first or a lock came while the note was read.
    Task<void> run(std::string id, PouchService& service, Language language);

    // Return in the field: saves on the main executor.
    void enter();
    Task<void> save();

    bool visible() const { return sheet_->visible(); }
    void close() { sheet_->close(); }

    const std::shared_ptr<SheetField>& field() const { return field_; }
    const std::shared_ptr<SheetField>& textView() const { return textView_; }

private:
    void finish(std::exception_ptr error);
    void closeQuietly();

    std::shared_ptr<SheetWindow> sheet_;
    Executor& main_;
    std::shared_ptr<LockGeneration> locks_;
    std::size_t lockToken_ = 0;
    std::shared_ptr<SheetField> field_;
    std::shared_ptr<SheetField> textView_;
    std::optional<CompletionSource<void>> continuation_;
    PouchService* service_ = nullptr;
    std::optional<ItemHead> head_;
    bool saving_ = false;
    bool reading_ = false;
    std::uint64_t flow_ = 0;
    std::shared_ptr<EditController*> self_;
};

}  // namespace morvane
