#pragma once
// The save and open dialogs over QFileDialog: saving is modal and may make
// folders; opening picks one existing file without blocking and without
// resolving links, in one dialog at a time that can be raised and closed.

#include <QPointer>

#include "PouchUI/Core/Host/HostOperations.h"

class QFileDialog;

namespace morvane {

class QtFileChooser final : public FileChooser {
public:
    std::optional<std::filesystem::path> chooseSave(const std::string& suggestedName, Language language) override;
    void chooseOpen(Language language, std::function<void(std::optional<std::filesystem::path>)> done) override;
    void raiseOpen() override;
    void closeOpen() override;

private:
    QPointer<QFileDialog> open_;
};

}  // namespace morvane
