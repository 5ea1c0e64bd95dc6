#pragma once
// The live clipboard: the X11 CLIPBOARD selection through Qt's clipboard.
// Each representation of an item is offered as a target of its own type
// name (the text as "text/plain;charset=utf-8" and the usual text targets
// Qt adds for it, the concealed and transient markers, and the
// "x-kde-passwordManagerHint" with the value "secret"). The values stay in
// SecretBytes while we own the selection; each request from another client
// gets a transient copy.
//
// The change count grows synchronously with our own emptying and clearing,
// and with every change the clipboard reports that we did not make (another
// client took the selection). Main thread only; needs a QGuiApplication.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "PouchCore/Ports/Pasteboard.h"
#include "PouchUI/Qt/Clipboard/X11SelectionReader.h"

class QObject;

namespace morvane {

class X11Pasteboard final : public Pasteboard {
public:
    // Registers for the clipboard's change signal. Another program's
    // selection is read within `readBudget` (X11SelectionReader's own unless
    // a test gives another).
    explicit X11Pasteboard(std::chrono::milliseconds readBudget = X11SelectionReader::defaultBudget);
    ~X11Pasteboard() override;
    X11Pasteboard(const X11Pasteboard&) = delete;
    X11Pasteboard& operator=(const X11Pasteboard&) = delete;

    std::int64_t changeCount() const override;
    // X11 has no clipboard shared across machines: `currentHostOnly` changes
    // nothing.
    std::int64_t prepareForNewContents(bool currentHostOnly) override;
    bool writeItem(const PasteboardItem& item) override;
    // Emptying another program's selection first takes it with only the
    // concealed, transient and password-manager markers on it, so that a
    // clipboard manager watching neither keeps nor brings back what was
    // there.
    std::int64_t clearContents() override;
    // What the CLIPBOARD owner offers, ours or another program's; the usual
    // X11 text targets are "text/plain". Our own contents answer at once;
    // another program's are read on a connection of our own
    // (X11SelectionReader), within a second and only up to the limit, so
    // that no owner can hold the agent. The agent reads them off the main
    // thread through offThreadReader().
    std::vector<std::string> types() const override;
    PasteboardData read(const std::string& type, std::size_t maxBytes) const override;
    // None while the selection is ours; else a reader of another program's
    // selection.
    std::shared_ptr<Pasteboard> offThreadReader() const override;

    // Called when the application is about to quit: a value of ours still on
    // the clipboard is cleared, so that Qt does not hand it to a clipboard
    // manager to keep after we are gone. True when it cleared something.
    bool releaseOnQuit();

    // Makes a live pasteboard and registers it as the general pasteboard.
    static std::shared_ptr<X11Pasteboard> installAsGeneral();

private:
    void setContents(class SecretMimeData* data);

    QObject* context_;
    std::chrono::milliseconds readBudget_;
    std::atomic<std::int64_t> changeCount_{0};
    bool ourChange_ = false;  // true while our own call changes the clipboard
};

}  // namespace morvane
