#pragma once
// The only code that puts a secret on the clipboard and takes it off again.
// A write is one item for this machine only: the text, the concealed and
// transient markers (empty) and the password-manager hint. The writer
// remembers the change count of its own write and, after the chosen delay,
// clears the clipboard only if that write is still what it holds: something
// the user copied meanwhile is left alone. Main thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PouchCore/Ports/Pasteboard.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "model/SecretBytes.h"

namespace morvane {

class ClipboardWriter final : public std::enable_shared_from_this<ClipboardWriter> {
public:
    // Writers are shared: the clear job holds its writer weakly.
    static std::shared_ptr<ClipboardWriter> create(std::shared_ptr<Pasteboard> pasteboard,
                                                   std::shared_ptr<PouchScheduler> scheduler);
    ~ClipboardWriter();
    ClipboardWriter(const ClipboardWriter&) = delete;
    ClipboardWriter& operator=(const ClipboardWriter&) = delete;

    // Writes the secret and arms the clear after `clearAfterSeconds`; gives
    // the change count of the write. A pasteboard that refuses the write is
    // port-failed "the clipboard refused the value": nothing is recorded and
    // no clear is armed.
    std::int64_t write(const SecretBytes& secret, int clearAfterSeconds);
    // Clears the clipboard if it still holds our last write; true if it did.
    // Always cancels the clear job and forgets our write.
    bool clearIfOurs();
    // Clears the clipboard if its change count is `changeCount` (a source
    // the user copied before a capture); touches nothing of our own write.
    bool clearSource(std::int64_t changeCount);
    // True when our last write is still what the clipboard holds.
    bool holdsOurCopy() const;

    const std::optional<std::int64_t>& ownChangeCount() const { return ownChangeCount_; }
    // Called after a clear of our own copy.
    std::function<void()> onCleared;

private:
    ClipboardWriter(std::shared_ptr<Pasteboard> pasteboard, std::shared_ptr<PouchScheduler> scheduler);

    std::shared_ptr<Pasteboard> pasteboard_;
    std::shared_ptr<PouchScheduler> scheduler_;
    std::shared_ptr<PouchCancellable> timer_;
    std::optional<std::int64_t> ownChangeCount_;
};

}  // namespace morvane
