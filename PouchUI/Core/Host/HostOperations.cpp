// Save a copy, add a file, and the list panel's value tasks.

#include "PouchUI/Core/Host/HostOperations.h"

#include "PouchUI/Core/Host/StoredFileName.h"
#include "PouchUI/Core/Host/ValueFile.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/PouchError.h"

namespace morvane {

namespace {

// The weak pointer stands for the host's life: it expires when the host's `self_` goes, and
// `service` is not touched after that. `op` and `panelOpen` are taken by value so that they live
// in the coroutine frame across the await.
Task<void> panelValueJob(std::weak_ptr<HostOperations*> weak, PouchService& service,
                         std::function<Task<bool>()> op, std::function<bool()> panelOpen) {
    if (weak.expired()) co_return;
    try {
        (void)co_await op();
    } catch (...) {
        // the sheets and the service show or log what went wrong
    }
    // The host can go away while `op` is suspended, so the first check no longer holds here.
    if (weak.expired()) co_return;
    // Reached after a failed `op` too. An empty `panelOpen` counts as a closed panel, so the
    // session ends rather than staying open by default.
    if (!panelOpen || !panelOpen()) service.handle(SystemEvent::sessionEnded);
}

}  // namespace

HostOperations::HostOperations(PouchService& service, std::shared_ptr<FileChooser> chooser, Executor& main)
    : service_(service), chooser_(std::move(chooser)), main_(main), self_(std::make_shared<HostOperations*>(this)) {}

HostOperations::~HostOperations() { *self_ = nullptr; }

std::string HostOperations::suggestedName(const ItemHead& head) {
    if (head.file) {
        // A name that cleans to nothing falls through to the title: a stored ".." with the title
        // "Notes" suggests "Notes.txt".
        std::string name = cleanStoredFileName(head.file->name);
        if (!name.empty()) return name;
    }
    return exportFileName(head.title);
}

Task<bool> HostOperations::exportCopy(std::string id) {
    std::optional<ItemHead> head;
    for (auto& item : service_.items()) {
        if (item.id == id) {
            head = std::move(item);
            break;
        }
    }
    // Both refusals come before the dialog, so nobody is asked for a place to save something that
    // can't be saved.
    if (!head) throw PouchError(PouchError::Code::notFound);
    if (head->kind != ItemKind::file) throw PouchError(PouchError::Code::invalid);

    if (activate) activate();
    Language lang = language();
    // Plain strings across the await (a path held in the coroutine frame
    // is not destroyed cleanly by every compiler we build with).
    std::string target;
    if (auto chosen = chooser_->chooseSave(suggestedName(*head), lang)) target = chosen->string();
    if (target.empty()) co_return false;  // nothing was asked of the pouch

    std::string reason = Words(lang).reason(WordKey::reasonSave, head->title, 60);
    // The closure owns its copy of the target and builds the path only when the value arrives.
    std::function<void(const SecretBytes&)> body = [target](const SecretBytes& value) {
        writeValueFile(value, std::filesystem::path(target));
    };
    co_await service_.withValue(std::move(id), std::move(reason), HistoryLine::What::exported, std::move(body));
    co_return true;
}

// The open dialog and who still waits for it.
struct HostOperations::OpenDialog {
    // Requests without a requester are counted too and never taken off, so one of them keeps the
    // dialog open whatever the others do.
    std::size_t waiting = 0;
    std::vector<Cancellation::Watch> watches;
};

void HostOperations::addFile(std::shared_ptr<Cancellation> requester) {
    if (requester && requester->cancelled()) return;
    if (activate) activate();
    const bool opening = !openDialog_;
    if (opening) openDialog_ = std::make_shared<OpenDialog>();
    const std::shared_ptr<OpenDialog> dialog = openDialog_;
    // Counted before the watch is registered, so its decrement can't come first and wrap the
    // unsigned count below zero.
    ++dialog->waiting;
    if (requester) {
        std::weak_ptr<HostOperations*> weak = self_;
        // Held weakly, since the dialog owns its watches and a strong pointer here could keep it
        // alive through itself.
        dialog->watches.push_back(requester->watch([weak, weakDialog = std::weak_ptr<OpenDialog>(dialog)] {
            const auto self = weak.lock();
            const auto gone = weakDialog.lock();
            // A late cancellation from an earlier dialog must not close a newer one, hence the
            // comparison with the current dialog.
            if (!self || !*self || !gone || (*self)->openDialog_ != gone) return;
            // With two cancellable requesters the count goes 2, 1, 0, and only the second
            // cancellation closes the dialog.
            if (--gone->waiting == 0) (*self)->chooser_->closeOpen();
        }));
    }
    if (!opening) {
        chooser_->raiseOpen();
        return;
    }
    std::weak_ptr<HostOperations*> weak = self_;
    chooser_->chooseOpen(language(), [weak, dialog](std::optional<std::filesystem::path> file) {
        auto self = weak.lock();
        if (!self || !*self) return;
        HostOperations& host = **self;
        // Reset before the card opens, so a request made from then on starts a new dialog instead
        // of raising a finished one.
        if (host.openDialog_ == dialog) host.openDialog_.reset();
        dialog->watches.clear();
        if (!file || dialog->waiting == 0) return;
        if (host.openCardWithFile) host.openCardWithFile(*file);
    });
}

void HostOperations::runPanelValueTask(std::function<Task<bool>()> op, std::function<bool()> panelOpen) {
    spawn(main_, panelValueJob(self_, service_, std::move(op), std::move(panelOpen)));
}

}  // namespace morvane
