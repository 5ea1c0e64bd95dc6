#pragma once
// Previews of stored files in our own preview window. One preview at a
// time: its value goes into a private folder "morvane-ql-XXXXXX" made in
// a per-user folder (under $XDG_RUNTIME_DIR, 0700) as one 0600 file named
// by a random UUID and the stored name's extension, and exists only while
// the window shows it. The folder is removed when the window closes, when
// the watch finds it hidden, when a new preview starts, on a lock, and on
// every failure before a window shows. A lock that runs while the value
// is being read wipes what was written and cancels. The sweep at launch
// and uninstall removes only our own left-over folders and follows no link.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Sheets/LockGeneration.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/ItemHead.h"
#include "model/PouchService.h"

namespace morvane {

// The preview window, as the previews see it.
class PreviewWindow {
public:
    virtual ~PreviewWindow() = default;
    // Shows the file for the item; false when it cannot show.
    virtual bool present(const std::filesystem::path& file, const ItemHead& head, Language language) = 0;
    virtual bool visible() const = 0;
    // Closes the window and forgets the file (nothing when closed).
    virtual void close() = 0;
    // Told when the person closes the window.
    std::function<void()> onClosed;
};

class FilePreviews {
public:
    // The name every preview folder begins with.
    static constexpr std::string_view prefix = "morvane-ql-";
    static constexpr double watchInterval = 1.0;

    // `base`: where preview folders are made (previewBase() in the agent).
    FilePreviews(std::filesystem::path base, std::shared_ptr<PreviewWindow> window, Executor& main,
                 std::shared_ptr<LockGeneration> locks);
    ~FilePreviews();
    FilePreviews(const FilePreviews&) = delete;
    FilePreviews& operator=(const FilePreviews&) = delete;

    // Shows a stored file; true when the window shows it. notFound for an
    // unknown id, invalid for an item that is not a file, internal when
    // the folder cannot be made; the service's and the writer's errors
    // unchanged; cancelled when a lock ran while the value was read.
    Task<bool> quickLook(std::string id, PouchService& service, Language language);
    // Removes the current preview's folder and stops the watch.
    void clear();
    // clear() and closes the window: on a lock or a change to `locked`.
    void closeForLock();

    const std::optional<std::filesystem::path>& folder() const { return dir_; }
    const std::optional<std::filesystem::path>& file() const { return file_; }
    bool watching() const { return watch_ != nullptr; }
    bool visible() const { return window_->visible(); }

    // The per-user folder previews go in: $XDG_RUNTIME_DIR when it is an
    // absolute path to a folder of ours that only we can enter; else none.
    static std::optional<std::filesystem::path> previewBase();
    // Removes every folder directly in `base` whose name begins with the
    // prefix and that is ours (links and others' entries stay), with its
    // contents, following no link. Never fails.
    static void sweep(const std::filesystem::path& base);
    // Sweeps every place previewBase() may have chosen: the runtime folder
    // and our private folder in the temporary folder (left as it is when it
    // is not ours or not private). Makes no folder.
    static void sweepEverywhere();

private:
    void watchTick();

    std::filesystem::path base_;
    std::shared_ptr<PreviewWindow> window_;
    Executor& main_;
    std::shared_ptr<LockGeneration> locks_;
    std::size_t lockToken_ = 0;
    std::optional<std::filesystem::path> dir_;
    std::optional<std::filesystem::path> file_;
    std::shared_ptr<ExecutorCancellable> watch_;
    std::shared_ptr<FilePreviews*> self_;
};

// Removes a folder and everything in it without following any link
// inside it; true when it is gone.
bool removeTreeNoFollow(const std::filesystem::path& folder);

}  // namespace morvane
