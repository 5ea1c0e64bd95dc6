/*
 * Plays a system clipboard in memory: a list of items, a change count and a this-machine-only flag
 * under one mutex. A writer calls prepareForNewContents, which empties the list and gives the new
 * count, then writeItem for each item; the userCopies overloads replace everything in one step.
 * Readers get copies, so wiping what they received leaves the stored items alone. The functions at
 * the end keep the process-wide pasteboard, created on first use unless one was set.
 */
#include "PouchCore/Ports/MemoryPasteboard.h"

#include <algorithm>

namespace morvane {

namespace {

// Keeps the order of the representations, on which dataFor and read depend: the first match wins.
PasteboardItem copyOf(const PasteboardItem& item) {
    PasteboardItem out;
    for (const auto& [type, data] : item.representations) out.representations.emplace_back(type, data.copy());
    return out;
}

}  // namespace

std::int64_t MemoryPasteboard::changeCount() const {
    std::lock_guard lock(mutex_);
    return changeCount_;
}

std::int64_t MemoryPasteboard::prepareForNewContents(bool currentHostOnly) {
    std::lock_guard lock(mutex_);
    items_.clear();
    currentHostOnly_ = currentHostOnly;
    return ++changeCount_;
}

// Leaves the change count alone: if prepareForNewContents gave 5, writing two items keeps it at 5,
// and the next clearing or user copy makes it 6.
bool MemoryPasteboard::writeItem(const PasteboardItem& item) {
    std::lock_guard lock(mutex_);
    if (refuseWrites) return false;
    items_.push_back(copyOf(item));
    return true;
}

std::int64_t MemoryPasteboard::clearContents() {
    std::lock_guard lock(mutex_);
    items_.clear();
    currentHostOnly_ = false;
    return ++changeCount_;
}

std::vector<PasteboardItem> MemoryPasteboard::items() const {
    std::lock_guard lock(mutex_);
    std::vector<PasteboardItem> out;
    for (const auto& item : items_) out.push_back(copyOf(item));
    return out;
}

std::optional<SecretBytes> MemoryPasteboard::dataFor(const std::string& type) const {
    std::lock_guard lock(mutex_);
    for (const auto& item : items_)
        for (const auto& [t, data] : item.representations)
            if (t == type) return data.copy();
    return std::nullopt;
}

bool MemoryPasteboard::currentHostOnly() const {
    std::lock_guard lock(mutex_);
    return currentHostOnly_;
}

std::int64_t MemoryPasteboard::userCopies(std::string_view text) {
    std::lock_guard lock(mutex_);
    items_.clear();
    currentHostOnly_ = false;
    PasteboardItem item;
    item.representations.emplace_back(stringType, SecretBytes(text));
    items_.push_back(std::move(item));
    return ++changeCount_;
}

std::int64_t MemoryPasteboard::userCopies(const PasteboardItem& item) {
    std::lock_guard lock(mutex_);
    items_.clear();
    currentHostOnly_ = false;
    items_.push_back(copyOf(item));
    return ++changeCount_;
}

std::vector<std::string> MemoryPasteboard::types() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& item : items_)
        for (const auto& [type, data] : item.representations)
            if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(type);
    return out;
}

PasteboardData MemoryPasteboard::read(const std::string& type, std::size_t maxBytes) const {
    std::lock_guard lock(mutex_);
    for (const auto& item : items_)
        for (const auto& [t, data] : item.representations)
            if (t == type) {
                // The length is the full size even when the bytes are withheld: 10 bytes with
                // maxBytes 4 give present, length 10 and no bytes, so a caller can tell too large
                // from missing.
                PasteboardData out{true, data.count(), std::nullopt};
                if (data.count() <= maxBytes) out.bytes = data.copy();
                return out;
            }
    return {};
}

namespace {

std::mutex& generalMutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<Pasteboard>& generalSlot() {
    static std::shared_ptr<Pasteboard> slot;
    return slot;
}

}  // namespace

std::shared_ptr<Pasteboard> Pasteboard::general() {
    std::lock_guard lock(generalMutex());
    if (!generalSlot()) generalSlot() = std::make_shared<MemoryPasteboard>("general");
    return generalSlot();
}

// Setting null makes the next general() create a fresh pasteboard; whoever still holds the earlier
// pointer keeps the old one alive.
void Pasteboard::setGeneral(std::shared_ptr<Pasteboard> pasteboard) {
    std::lock_guard lock(generalMutex());
    generalSlot() = std::move(pasteboard);
}

}  // namespace morvane
