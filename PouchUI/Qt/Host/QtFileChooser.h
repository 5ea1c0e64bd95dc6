#pragma once
// The save and open dialogs over QFileDialog: saving is modal and may make
// folders; opening picks one existing file without blocking and without
// resolving links, in one dialog at a time that can be raised and closed.
//
// Both speak the app's language: the title, labels, buttons and file type
// come from the words table, the question before a save replaces a file is
// our own, and while a dialog shows the toolkit's own translation for that
// language (its tool tips, folder menu and messages) is loaded from
// `translations` (the toolkit's folder unless told otherwise). Where that
// file is missing, the words we set still read in the app's language.

#include <QPointer>
#include <QString>

#include <memory>

#include "PouchUI/Core/Host/HostOperations.h"

class QFileDialog;

namespace morvane {

class QtFileChooser final : public FileChooser {
public:
    QtFileChooser();
    explicit QtFileChooser(QString translations);
    ~QtFileChooser() override;

    std::optional<std::filesystem::path> chooseSave(const std::string& suggestedName, Language language) override;
    void chooseOpen(Language language, std::function<void(std::optional<std::filesystem::path>)> done) override;
    void raiseOpen() override;
    void closeOpen() override;

    // The toolkit's words for a language while a dialog shows; let go when
    // the last dialog has closed. Shared with the open dialog, which may
    // outlive the chooser.
    class ToolkitWords;

private:
    std::shared_ptr<ToolkitWords> words_;
    QPointer<QFileDialog> open_;
};

}  // namespace morvane
