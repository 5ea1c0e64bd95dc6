/*
 * Runs one editing sheet at a time and hands its outcome to the coroutine waiting in run(). A
 * note's text is read before the sheet opens, while other kinds start from a blank secure field.
 * Enter or Save spawns save(), which passes the typed value to the service; finish() then clears
 * the editor and resumes the waiter. Closing the sheet, by hand or through a lock, reaches
 * finish() through onClose with cancelled. After an await, a weak handle shows whether the
 * controller still exists and flow_ whether the same flow is still running.
 */
#include "PouchUI/Core/Sheets/EditController.h"

#include "PouchUI/Core/Sheets/SheetText.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

// Callbacks hold a weak pointer to the cell in self_, not to the controller. The destructor
// empties that cell first, so a callback that outlives the controller does nothing.
template <class Fn>
auto weakly(const std::shared_ptr<EditController*>& self, Fn fn) {
    return [weak = std::weak_ptr<EditController*>(self), fn] {
        if (auto s = weak.lock()) fn(**s);
    };
}

}  // namespace

EditController::EditController(std::shared_ptr<SheetWindow> sheet, Executor& main,
                               std::shared_ptr<LockGeneration> locks)
    : sheet_(std::move(sheet)), main_(main), locks_(std::move(locks)),
      self_(std::make_shared<EditController*>(this)) {
    sheet_->onClose = weakly(self_, [](EditController& c) {
        c.finish(std::make_exception_ptr(PouchError(PouchError::Code::cancelled)));
    });
    lockToken_ = locks_->listen(weakly(self_, [](EditController& c) { c.close(); }));
}

EditController::~EditController() {
    locks_->unlisten(lockToken_);
    // Expiring the weak handles comes before closing, and onClose is removed, so finish() below is
    // what ends a waiting run().
    self_.reset();
    sheet_->onClose = nullptr;
    sheet_->close();
    finish(std::make_exception_ptr(PouchError(PouchError::Code::cancelled)));
}

Task<void> EditController::run(std::string id, PouchService& service, Language language) {
    if (continuation_ || reading_ || sheet_->visible()) throw PouchError(PouchError::Code::busy);
    std::optional<ItemHead> head;
    for (auto& h : service.items()) {
        if (h.id == id) {
            head = std::move(h);
            break;
        }
    }
    if (!head) throw PouchError(PouchError::Code::notFound);
    const Words words(language);
    std::weak_ptr<EditController*> weak = self_;
    std::shared_ptr<SheetField> editor;
    if (head->kind == ItemKind::note) {
        editor = sheet_->makeField(SheetFieldKind::note, std::string());
        const std::string reason = words.reason(WordKey::reasonEdit, head->title, 60);
        const auto generation = locks_->value();
        reading_ = true;
        std::exception_ptr error;
        std::optional<SecretBytes> text;
        try {
            text = co_await service.withValueResult(id, reason, [](const SecretBytes& v) { return sheetDecodeLossy(v); });
        } catch (...) {
            error = std::current_exception();
        }
        if (weak.expired()) {
            if (text) text->wipe();
            throw PouchError(PouchError::Code::cancelled);
        }
        reading_ = false;
        // A lock during the read beats a successful read: with the number at 4 before the await
        // and 5 after, the text is wiped and the caller gets cancelled.
        if (!error && locks_->value() != generation) error = std::make_exception_ptr(PouchError(PouchError::Code::cancelled));
        if (error) {
            if (text) text->wipe();
            editor->clear();
            std::rethrow_exception(error);
        }
        editor->setText(*text);
        text->wipe();
        textView_ = editor;
    } else {
        editor = sheet_->makeField(SheetFieldKind::secure, words.t(WordKey::editNewValue));
        editor->onEnter = weakly(self_, [](EditController& c) { c.enter(); });
        field_ = editor;
    }
    // Numbers this flow, so a save begun in flow 1 that ends during flow 2 can tell that it is
    // late.
    ++flow_;
    service_ = &service;
    head_ = head;
    EditSheet body;
    body.head = *head;
    body.editor = editor;
    body.onCancel = weakly(self_, [](EditController& c) { c.close(); });
    body.onSave = weakly(self_, [](EditController& c) { c.enter(); });
    sheet_->show(language, std::move(body));
    sheet_->focus(*editor);
    continuation_.emplace(main_);
    // finish() moves the source out of the member and resets it, so the coroutine awaits its own
    // copy.
    const auto waiter = *continuation_;
    co_await waiter;
}

void EditController::enter() {
    // The task starts on a later turn: it saves only if this controller is
    // still there then.
    auto saveIfAlive = [](std::weak_ptr<EditController*> weak) -> Task<void> {
        if (auto self = weak.lock()) co_await (*self)->save();
    };
    spawn(main_, saveIfAlive(self_));
}

Task<void> EditController::save() {
    // A second Enter during a save is dropped here, so one press leads to one replaceValue.
    if (saving_ || !service_ || !head_) co_return;
    // finish() resets both editors, so an Enter that arrives after the end reads an empty value
    // and saves nothing.
    SecretBytes value = field_ ? field_->text() : textView_ ? textView_->text() : SecretBytes();
    if (value.count() == 0) co_return;
    saving_ = true;
    const std::uint64_t flow = flow_;
    const std::string id = head_->id;
    std::weak_ptr<EditController*> weak = self_;
    ++sheet_->held;
    std::exception_ptr error;
    try {
        co_await service_->replaceValue(id, value);
    } catch (...) {
        error = std::current_exception();
    }
    value.wipe();
    // No member, the sheet included, may be touched once the handle has expired.
    if (weak.expired()) co_return;
    sheet_->release();
    if (flow != flow_ || !continuation_) {
        // The flow ended (closed from outside) before the save did: a late
        // end touches neither that flow's caller nor a newer flow.
        saving_ = false;
        co_return;
    }
    if (!error) {
        finish(nullptr);
        closeQuietly();
        saving_ = false;
        co_return;
    }
    bool cancelled = false;
    try {
        std::rethrow_exception(error);
    } catch (const PouchError& e) {
        cancelled = e.code == PouchError::Code::cancelled;
    } catch (...) {
    }
    // A declined confirmation leaves the sheet, the typed text and the waiter in place, so the
    // next Enter tries again.
    if (cancelled && sheet_->visible()) {
        saving_ = false;
        co_return;
    }
    finish(error);
    closeQuietly();
    saving_ = false;
}

// Sets the close handler aside while closing, so an outcome already delivered is not followed by a
// cancelled one, then puts it back for the next run.
void EditController::closeQuietly() {
    auto onClose = std::move(sheet_->onClose);
    sheet_->onClose = nullptr;
    sheet_->close();
    sheet_->onClose = std::move(onClose);
}

// Can be called repeatedly: the waiter is taken out before it is resumed, so a later call finds
// none and just clears what is left.
void EditController::finish(std::exception_ptr error) {
    for (auto* editor : {&field_, &textView_}) {
        if (*editor) {
            (*editor)->clear();
            (*editor)->onEnter = nullptr;
        }
        editor->reset();
    }
    if (continuation_) {
        auto waiter = std::move(*continuation_);
        continuation_.reset();
        if (error)
            waiter.setException(error);
        else
            waiter.setValue();
    }
}

}  // namespace morvane
