#pragma once
// The preview pouch's clipboard: writes one secret to a pasteboard with the
// concealed and transient markers, says so when the pasteboard refuses it,
// and clears it again only while nobody has written after it. And the outcome every simulated confirmation of
// presence gives.

#include <cstdint>
#include <memory>
#include <optional>

#include "PouchCore/Ports/Pasteboard.h"
#include "model/PouchError.h"
#include "model/SecretBytes.h"

namespace morvane {

class PreviewClipboard {
public:
    explicit PreviewClipboard(std::shared_ptr<Pasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

    const std::shared_ptr<Pasteboard>& pasteboard() const { return pasteboard_; }
    // The pasteboard's change count right after our last write; none before
    // the first write and after a clear.
    std::optional<std::int64_t> lastChangeCount() const { return lastChangeCount_; }

    // Writes the value (kept on this machine) and gives the change count.
    // The caller keeps and wipes its own buffer. A pasteboard that refuses
    // the write is port-failed "the clipboard refused the value", as for
    // the real pouch's writer: no write of ours is remembered, so nothing
    // of ours is cleared later.
    std::int64_t write(const SecretBytes& value);
    // Clears the pasteboard when it still holds our last write.
    bool clearIfOurs();

private:
    std::shared_ptr<Pasteboard> pasteboard_;
    std::optional<std::int64_t> lastChangeCount_;
};

enum class PreviewAuth { allow, cancel, fail };

// The error a due confirmation gives under `auth`; none for allow.
std::optional<PouchError> previewAuthError(PreviewAuth auth);

}  // namespace morvane
