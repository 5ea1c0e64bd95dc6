#pragma once
// A read-only Pasteboard over the data of a drag (QMimeData), so that a
// drop is read by the same code as the clipboard (DropRead, PasteRead).
// Writing and clearing are refused; the change count is 0.

#include "PouchCore/Ports/Pasteboard.h"

class QMimeData;

namespace morvane {

class MimePasteboard final : public Pasteboard {
public:
    // `data` must outlive this object (it is the drag's, owned by Qt).
    explicit MimePasteboard(const QMimeData* data) : data_(data) {}

    std::int64_t changeCount() const override { return 0; }
    std::int64_t prepareForNewContents(bool) override { return 0; }
    bool writeItem(const PasteboardItem&) override { return false; }
    std::int64_t clearContents() override { return 0; }

    // The drag's formats, in its order; plain text is also offered as
    // "text/plain;charset=utf-8" (Qt hands text out as UTF-8).
    std::vector<std::string> types() const override;
    PasteboardData read(const std::string& type, std::size_t maxBytes) const override;

private:
    const QMimeData* data_;
};

}  // namespace morvane
