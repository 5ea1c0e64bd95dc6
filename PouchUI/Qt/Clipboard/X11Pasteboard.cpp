#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QStringList>
#include <QVariant>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <xcb/xcb.h>

#include "PouchUI/Qt/Clipboard/X11SelectionReader.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"

namespace morvane {

namespace {

// Empties a CLIPBOARD that another program owns. Qt's clipboard only gives
// up a selection of its own, so this asks the server directly.
void clearForeignSelection() {
    xcb_connection_t* c = appX11Connection();
    if (!c) return;
    const xcb_atom_t clipboard = internAtom(c, "CLIPBOARD");
    if (clipboard == XCB_ATOM_NONE) return;
    xcb_set_selection_owner(c, XCB_NONE, clipboard, XCB_CURRENT_TIME);
    xcb_flush(c);
}

// Whether the server names a window of our own connection as CLIPBOARD's
// owner. Qt's own record is kept from its request, not from the server's
// answer: a hand-over the server refused (Qt's time behind another
// program's copy) still counts as Qt's until the clipboard changes again.
bool servedFromHere() {
    xcb_connection_t* c = appX11Connection();
    if (!c) return false;
    const xcb_window_t owner = selectionOwner(c, internAtom(c, "CLIPBOARD"));
    // Every window this connection makes carries its resource base.
    const xcb_setup_t* setup = xcb_get_setup(c);
    return owner != XCB_NONE && (owner & ~setup->resource_id_mask) == setup->resource_id_base;
}

}  // namespace

// Offers the representations of one item without keeping a second copy of
// their bytes: Qt asks for a format's data each time a client requests it.
class SecretMimeData final : public QMimeData {
public:
    explicit SecretMimeData(const PasteboardItem& item) {
        for (const auto& [type, data] : item.representations) {
            // The first representation of a type wins, as a reader would see it.
            bool seen = false;
            for (const auto& [t, d] : items_) seen = seen || t == type;
            if (!seen) items_.emplace_back(type, data.copy());
        }
    }
    ~SecretMimeData() override {
        for (auto& [type, data] : items_) data.wipe();
    }

    QStringList formats() const override {
        QStringList out;
        for (const auto& [type, data] : items_) {
            out << QString::fromStdString(type);
            // Plain "text/plain" is what brings the usual X11 text targets
            // (UTF8_STRING, STRING, TEXT) that other programs paste from.
            if (type == Pasteboard::stringType) out << QStringLiteral("text/plain");
        }
        return out;
    }
    bool hasFormat(const QString& mimeType) const override { return find(mimeType) != nullptr; }

protected:
    QVariant retrieveData(const QString& mimeType, QMetaType) const override {
        const SecretBytes* data = find(mimeType);
        if (!data) return {};
        return data->withBytes([](std::span<const std::uint8_t> bytes) {
            return QVariant(
                QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())));
        });
    }

private:
    const SecretBytes* find(const QString& mimeType) const {
        for (const auto& [type, data] : items_)
            if (QString::fromStdString(type) == mimeType) return &data;
        if (mimeType == QLatin1String("text/plain")) return find(QString::fromLatin1(Pasteboard::stringType));
        return nullptr;
    }
    std::vector<std::pair<std::string, SecretBytes>> items_;
};

X11Pasteboard::X11Pasteboard(std::chrono::milliseconds readBudget) : context_(new QObject()), readBudget_(readBudget) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QObject::connect(clipboard, &QClipboard::changed, context_, [this](QClipboard::Mode mode) {
        if (mode != QClipboard::Clipboard || ourChange_) return;
        ++changeCount_;
    });
    QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, context_,
                     [this] { releaseOnQuit(); });
}

bool X11Pasteboard::releaseOnQuit() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard->ownsClipboard() || !dynamic_cast<const SecretMimeData*>(clipboard->mimeData(QClipboard::Clipboard)))
        return false;
    clearContents();
    return true;
}

X11Pasteboard::~X11Pasteboard() {
    // The selection is left as it is; a value of ours was cleared when the
    // application was about to quit.
    delete context_;
}

std::int64_t X11Pasteboard::changeCount() const { return changeCount_.load(); }

void X11Pasteboard::setContents(SecretMimeData* data) {
    ourChange_ = true;
    if (data) {
        QGuiApplication::clipboard()->setMimeData(data, QClipboard::Clipboard);
    } else {
        QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
    }
    ourChange_ = false;
}

std::int64_t X11Pasteboard::prepareForNewContents(bool) {
    // New contents follow at once and take the selection from whoever holds
    // it; only a value of ours is dropped here. (Emptying another program's
    // selection first would report back later as an outside change and make
    // our own write look replaced.)
    if (QGuiApplication::clipboard()->ownsClipboard()) setContents(nullptr);
    return ++changeCount_;
}

bool X11Pasteboard::writeItem(const PasteboardItem& item) {
    setContents(new SecretMimeData(item));
    // The server may refuse to hand the selection over; then nothing was
    // written and the value must not stay with Qt. Dropping it at once, while
    // Qt's time is still behind the other program's copy, leaves that copy
    // alone.
    if (servedFromHere()) return true;
    setContents(nullptr);
    return false;
}

std::int64_t X11Pasteboard::clearContents() {
    bool ours = servedFromHere();
    if (!ours) {
        // Qt gives up only a selection of its own: take the selection with
        // nothing in it first, so that emptying it keeps Qt's view of the
        // server's time in step.
        PasteboardItem markers;
        markers.representations.emplace_back(Pasteboard::concealedType, SecretBytes());
        markers.representations.emplace_back(Pasteboard::transientType, SecretBytes());
        markers.representations.emplace_back(Pasteboard::passwordManagerHintType,
                                             SecretBytes(std::string_view("secret")));
        setContents(new SecretMimeData(markers));
        ours = servedFromHere();
    }
    setContents(nullptr);
    // The server refused the hand-over (Qt's time was behind the other
    // program's copy): empty it directly.
    if (!ours) clearForeignSelection();
    return ++changeCount_;
}

std::shared_ptr<Pasteboard> X11Pasteboard::offThreadReader() const {
    if (servedFromHere()) return nullptr;
    return std::make_shared<X11SelectionReader>(changeCount_.load(), readBudget_);
}

std::vector<std::string> X11Pasteboard::types() const {
    if (auto reader = offThreadReader()) return reader->types();
    std::vector<std::string> out;
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    if (!data) return out;
    for (const QString& format : data->formats()) {
        std::string name = format.toStdString();
        if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
    }
    return out;
}

PasteboardData X11Pasteboard::read(const std::string& type, std::size_t maxBytes) const {
    if (auto reader = offThreadReader()) return reader->read(type, maxBytes);
    // Our own contents: Qt answers from what we gave it, without the server.
    const QMimeData* data = QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
    const QString format = QString::fromStdString(type);
    if (!data || !data->hasFormat(format)) return {};
    QByteArray bytes = data->data(format);
    PasteboardData out{true, static_cast<std::size_t>(bytes.size()), std::nullopt};
    if (out.length <= maxBytes) out.bytes = SecretBytes::copying(bytes.constData(), out.length);
    // The scratch copy, and whatever shares its buffer, is zeroed.
    if (!bytes.isEmpty()) secureZero(const_cast<char*>(bytes.constData()), out.length);
    return out;
}

std::shared_ptr<X11Pasteboard> X11Pasteboard::installAsGeneral() {
    auto pasteboard = std::make_shared<X11Pasteboard>();
    Pasteboard::setGeneral(pasteboard);
    return pasteboard;
}

}  // namespace morvane
