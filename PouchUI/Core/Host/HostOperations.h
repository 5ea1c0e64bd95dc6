#pragma once
// The agent's own operations for the window app and the list panel that
// reach the file system: saving a copy of a stored file where the person
// chooses, adding a file to the capture card, and the list panel's value
// tasks (show, save a copy, preview), which end the reuse of the owner's
// confirmation once the panel is no longer open.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/Async/Cancellation.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/Language.h"
#include "model/PouchService.h"

namespace morvane {

// The save and open dialogs, as the operations see them.
class FileChooser {
public:
    virtual ~FileChooser() = default;
    // Asks modally where to save, starting from `suggestedName`; none when
    // the person cancels.
    virtual std::optional<std::filesystem::path> chooseSave(const std::string& suggestedName,
                                                            Language language) = 0;
    // Asks for one file without blocking; `done` gets it, or none. Called
    // again only after the last one's `done` ran.
    virtual void chooseOpen(Language language, std::function<void(std::optional<std::filesystem::path>)> done) = 0;
    // The open dialog of chooseOpen, if any, comes to the front / closes
    // (its `done` gets none).
    virtual void raiseOpen() = 0;
    virtual void closeOpen() = 0;
};

class HostOperations {
public:
    HostOperations(PouchService& service, std::shared_ptr<FileChooser> chooser, Executor& main);
    ~HostOperations();
    HostOperations(const HostOperations&) = delete;
    HostOperations& operator=(const HostOperations&) = delete;

    std::function<Language()> language = [] { return Language::en; };
    // Brings the agent to the front before a dialog.
    std::function<void()> activate = [] {};
    // Opens the capture card and loads the chosen file into it.
    std::function<void(const std::filesystem::path&)> openCardWithFile;

    // Saves a copy of a stored file; true when saved, false when the person
    // cancelled (nothing asked of the pouch). notFound for an unknown id,
    // invalid for an item that is not a file; the service's and the
    // writer's errors unchanged.
    Task<bool> exportCopy(std::string id);
    // The name the save dialog suggests for an item.
    static std::string suggestedName(const ItemHead& head);
    // Asks for a file and, when one is chosen, opens the card with it.
    // Returns at once. One dialog at a time: a request while it is open
    // brings it to the front and shares it. The dialog belongs to its
    // requesters (`requester` is cancelled when one goes away; none for one
    // that stays): it closes once they have all gone, and a file chosen for
    // nobody opens nothing.
    void addFile(std::shared_ptr<Cancellation> requester = nullptr);

    // One of the list panel's value tasks: runs `op` (its result and errors
    // dropped), then, when the panel is not open (`panelOpen` false), tells
    // the pouch the session ended.
    void runPanelValueTask(std::function<Task<bool>()> op, std::function<bool()> panelOpen);

private:
    struct OpenDialog;
    PouchService& service_;
    std::shared_ptr<FileChooser> chooser_;
    std::shared_ptr<OpenDialog> openDialog_;
    Executor& main_;
    std::shared_ptr<HostOperations*> self_;
};

}  // namespace morvane
