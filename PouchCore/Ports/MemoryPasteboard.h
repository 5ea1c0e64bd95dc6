#pragma once
// A pasteboard held in memory, with a name of its own (the preview uses a
// private one), a switch that makes it refuse writes, and a way to play the
// user copying something else.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/Pasteboard.h"

namespace morvane {

class MemoryPasteboard final : public Pasteboard {
public:
    explicit MemoryPasteboard(std::string name = "memory") : name_(std::move(name)) {}

    std::int64_t changeCount() const override;
    std::int64_t prepareForNewContents(bool currentHostOnly) override;
    bool writeItem(const PasteboardItem& item) override;
    std::int64_t clearContents() override;
    std::vector<std::string> types() const override;
    PasteboardData read(const std::string& type, std::size_t maxBytes) const override;

    const std::string& name() const { return name_; }
    // The items written since the last emptying.
    std::vector<PasteboardItem> items() const;
    // The data of `type` in the first item that has it.
    std::optional<SecretBytes> dataFor(const std::string& type) const;
    // Whether the current contents were prepared for this machine only.
    bool currentHostOnly() const;
    // Someone else copies plain text: the contents and the count change.
    std::int64_t userCopies(std::string_view text);
    // Someone else copies an item of their own making.
    std::int64_t userCopies(const PasteboardItem& item);

    // While true every write is refused (the contents stay empty).
    bool refuseWrites = false;

private:
    mutable std::mutex mutex_;
    std::string name_;
    std::int64_t changeCount_ = 0;
    bool currentHostOnly_ = false;
    std::vector<PasteboardItem> items_;
};

}  // namespace morvane
