#pragma once
// The clipboard port: a change count, emptying, and writing one item made of
// typed representations. The live clipboard (X11, through the agent's
// toolkit) registers itself as the general pasteboard; the in-memory one
// stands in for tests and the preview.

#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

struct PasteboardItem {
    // (type, data) in the order they are offered.
    std::vector<std::pair<std::string, SecretBytes>> representations;
};

// One type read off the pasteboard. `length` is the size of the data the
// pasteboard offered; `bytes` holds them only when they were within the
// reader's limit.
struct PasteboardData {
    bool present = false;
    std::size_t length = 0;
    std::optional<SecretBytes> bytes;
};

class Pasteboard {
public:
    // Plain text, as the clipboard offers it.
    static constexpr const char* stringType = "text/plain;charset=utf-8";
    // The markers clipboard managers honour for a secret: do not keep it in
    // a history, do not show it.
    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
    static constexpr const char* transientType = "org.nspasteboard.TransientType";
    static constexpr const char* passwordManagerHintType = "x-kde-passwordManagerHint";
    // A list of files, one URL a line.
    static constexpr const char* uriListType = "text/uri-list";

    virtual ~Pasteboard() = default;

    // Grows with every change of the contents, ours or anyone's.
    virtual std::int64_t changeCount() const = 0;
    // Empties the pasteboard for new contents; with `currentHostOnly` what
    // follows stays on this machine. Gives the new change count.
    virtual std::int64_t prepareForNewContents(bool currentHostOnly) = 0;
    // Writes one item; false when the pasteboard refused it.
    virtual bool writeItem(const PasteboardItem& item) = 0;
    // Empties the pasteboard; gives the new change count.
    virtual std::int64_t clearContents() = 0;

    // The types the current contents are offered as, in the owner's order.
    virtual std::vector<std::string> types() const = 0;
    // The data of `type`: its length, and its bytes when there are at most
    // `maxBytes` of them. Any scratch copy is zeroed before it is released.
    virtual PasteboardData read(const std::string& type, std::size_t maxBytes) const = 0;

    // For a pasteboard whose reads may wait on another program: a reader
    // of the current contents (its types and read only) that may be used
    // on any thread. None when reading here answers at once.
    virtual std::shared_ptr<Pasteboard> offThreadReader() const { return nullptr; }

    // The system clipboard of this session: the one the agent registered,
    // or, until it does, a private in-memory pasteboard.
    static std::shared_ptr<Pasteboard> general();
    static void setGeneral(std::shared_ptr<Pasteboard> pasteboard);
};

}  // namespace morvane
