/*
 * Maps the type names of a Pasteboard onto the formats of a QMimeData, with plain text standing in
 * for the string type both when listing and when reading.
 */
#include "PouchUI/Qt/Capture/MimePasteboard.h"

#include <QtCore/QMimeData>
#include <QtCore/QStringList>

#include <algorithm>
#include <cstring>

namespace morvane {

std::vector<std::string> MimePasteboard::types() const {
    std::vector<std::string> out;
    if (!data_) return out;
    for (const QString& format : data_->formats()) out.push_back(format.toStdString());
    const bool plain = std::find(out.begin(), out.end(), "text/plain") != out.end();
    const bool typed = std::find(out.begin(), out.end(), Pasteboard::stringType) != out.end();
    if (plain && !typed) out.emplace_back(Pasteboard::stringType);
    return out;
}

PasteboardData MimePasteboard::read(const std::string& type, std::size_t maxBytes) const {
    PasteboardData out;
    if (!data_) return out;
    QString format = QString::fromStdString(type);
    if (type == Pasteboard::stringType && !data_->hasFormat(format)) format = QStringLiteral("text/plain");
    if (!data_->hasFormat(format)) return out;
    QByteArray bytes = data_->data(format);
    out.present = true;
    out.length = static_cast<std::size_t>(bytes.size());
    // Data over the limit still counts as present with its full length, but carries no bytes: with
    // maxBytes 1000, 1500 bytes give length 1500 and no copy, while exactly 1000 are copied.
    if (out.length <= maxBytes)
        out.bytes = SecretBytes::copying(bytes.constData(), static_cast<std::size_t>(bytes.size()));
    // Our copy of the drag's bytes goes away zeroed.
    if (!bytes.isEmpty()) {
        // QByteArray shares storage between copies; once detached, the zeros cannot reach bytes
        // the QMimeData may still hold.
        bytes.detach();
        std::memset(bytes.data(), 0, static_cast<std::size_t>(bytes.size()));
    }
    return out;
}

}  // namespace morvane
