#pragma once
// The editor of secret notes: a quiet text view whose Copy and Cut put the
// selected text on the clipboard as a secret (the text, the concealed and
// transient markers and the password-manager hint that Linux clipboard
// managers honour), for this machine only. Nothing clears it later: the
// user copied it on purpose. Paste and drag and drop are the view's own.

#include <memory>

#include "PouchUI/Qt/Design/QuietTextView.h"

namespace morvane {

class Pasteboard;

class SecretNoteView : public QuietTextView {
    Q_OBJECT

public:
    // Writes to the session's general pasteboard unless told otherwise.
    explicit SecretNoteView(QWidget* parent = nullptr);

    std::shared_ptr<Pasteboard> pasteboard() const { return pasteboard_; }
    void setPasteboard(std::shared_ptr<Pasteboard> pasteboard);

public Q_SLOTS:
    // An empty selection leaves the clipboard as it was.
    void copy();
    // Copies, then removes the selection through the normal typing path (so
    // undo works); a read-only view or an empty selection does nothing.
    void cut();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    std::shared_ptr<Pasteboard> pasteboard_;
};

}  // namespace morvane
