#include "PouchCore/Ports/ClipboardWriter.h"

#include "model/CoreError.h"

namespace morvane {

std::shared_ptr<ClipboardWriter> ClipboardWriter::create(std::shared_ptr<Pasteboard> pasteboard,
                                                         std::shared_ptr<PouchScheduler> scheduler) {
    return std::shared_ptr<ClipboardWriter>(new ClipboardWriter(std::move(pasteboard), std::move(scheduler)));
}

ClipboardWriter::ClipboardWriter(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<PouchScheduler> scheduler)
    : pasteboard_(std::move(pasteboard)), scheduler_(std::move(scheduler)) {}

// Releasing the writer leaves the clipboard as it is; its job would find no
// writer anyway, so it is simply cancelled.
ClipboardWriter::~ClipboardWriter() {
    if (timer_) timer_->cancel();
}

std::int64_t ClipboardWriter::write(const SecretBytes& secret, int clearAfterSeconds) {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    // Emptying the clipboard also ends an earlier copy of ours.
    ownChangeCount_.reset();
    pasteboard_->prepareForNewContents(true);

    PasteboardItem item;
    // The item holds its own copy of the bytes, released (and wiped) at the
    // end of this call.
    item.representations.emplace_back(Pasteboard::stringType, secret.copy());
    item.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
    item.representations.emplace_back(Pasteboard::transientType, SecretBytes());
    item.representations.emplace_back(Pasteboard::passwordManagerHintType, SecretBytes(std::string_view("secret")));
    const bool written = pasteboard_->writeItem(item);
    for (auto& [type, data] : item.representations) data.wipe();
    if (!written) throw CoreError("port-failed", "the clipboard refused the value");

    const std::int64_t count = pasteboard_->changeCount();
    ownChangeCount_ = count;
    std::weak_ptr<ClipboardWriter> weak = weak_from_this();
    timer_ = scheduler_->schedule(static_cast<double>(clearAfterSeconds), [weak] {
        if (auto writer = weak.lock()) writer->clearIfOurs();
    });
    return count;
}

bool ClipboardWriter::clearIfOurs() {
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
    const bool ours = ownChangeCount_ && *ownChangeCount_ == pasteboard_->changeCount();
    ownChangeCount_.reset();
    if (!ours) return false;
    pasteboard_->clearContents();
    if (onCleared) {
        auto call = onCleared;
        call();
    }
    return true;
}

bool ClipboardWriter::clearSource(std::int64_t changeCount) {
    if (pasteboard_->changeCount() != changeCount) return false;
    pasteboard_->clearContents();
    return true;
}

bool ClipboardWriter::holdsOurCopy() const {
    return ownChangeCount_ && *ownChangeCount_ == pasteboard_->changeCount();
}

}  // namespace morvane
