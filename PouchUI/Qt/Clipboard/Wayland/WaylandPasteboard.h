#pragma once
// The clipboard of a Wayland session, through the compositor's data-control
// protocol ("ext_data_control_manager_v1", else
// "zwlr_data_control_manager_v1"), for compositors whose XWayland does not
// let an X11 client without focus read or empty the clipboard. The agent
// holds a Wayland connection of its own beside its X11 one; a worker thread
// owns it and answers other programs' requests for our value, so nothing
// here waits on the agent's main loop.
//
// Each representation of an item is offered under its own type name (the
// text also as "text/plain" and "UTF8_STRING"), the concealed, transient and
// password-manager markers among them, so they reach Wayland clipboard
// managers as they are. The values stay in SecretBytes while the selection
// is ours, one copy of them; each paste request gets the bytes written
// straight from it, through its non-blocking pipe from the worker's poll
// loop as the reader takes them, within one budget.
//
// The change count grows synchronously with our own emptying and writing,
// and with every selection the compositor reports that we did not set.
// Writing, emptying, types and read are for the main thread; the reader
// offThreadReader() gives may be used on any thread.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"

namespace morvane {

class WaylandClipboardConnection;

class WaylandPasteboard final : public Pasteboard {
public:
    // How long a read of another program's value may take in all, and how
    // long a write or an emptying waits for the compositor.
    static constexpr std::chrono::milliseconds defaultBudget{1000};
    // How long a program pasting our value may take none of it before it is
    // cut off: a busy machine can leave a reader that is still taking it
    // unscheduled for more than a second.
    static constexpr std::chrono::milliseconds pasteStallLimit{5000};

    // None unless the session names a Wayland display (WAYLAND_DISPLAY),
    // the agent can connect to it and the compositor offers a data-control
    // manager and a seat.
    static std::shared_ptr<WaylandPasteboard> connect();
    ~WaylandPasteboard() override;
    WaylandPasteboard(const WaylandPasteboard&) = delete;
    WaylandPasteboard& operator=(const WaylandPasteboard&) = delete;

    // The data-control interface in use.
    const std::string& protocol() const;

    std::int64_t changeCount() const override;
    // Drops a value of ours; another program's selection is replaced by the
    // write that follows.
    std::int64_t prepareForNewContents(bool currentHostOnly) override;
    // False when the compositor did not make our source the selection
    // within the budget.
    bool writeItem(const PasteboardItem& item) override;
    // Emptying another program's selection first sets one with only the
    // markers on it, so that a clipboard manager neither keeps nor brings
    // back what was there.
    std::int64_t clearContents() override;
    // Our own contents answer at once; another program's are read through
    // a pipe within the budget and only up to the limit. The usual text
    // types ("text/plain", "UTF8_STRING", "TEXT") are "text/plain".
    std::vector<std::string> types() const override;
    PasteboardData read(const std::string& type, std::size_t maxBytes) const override;
    // None while the selection is ours.
    std::shared_ptr<Pasteboard> offThreadReader() const override;

    // A value of ours still on the clipboard is cleared, so that it does not
    // outlive the agent. True when it cleared something.
    bool releaseOnQuit();

    explicit WaylandPasteboard(std::shared_ptr<WaylandClipboardConnection> connection);

private:
    std::shared_ptr<WaylandClipboardConnection> connection_;
};

}  // namespace morvane
