#pragma once
// Our own preview window for stored files: an image when the file reads as
// one, text when it is UTF-8 text, else the file's name, type and size. It
// reads the private preview file once when it shows (through a wiped
// buffer) and tells its owner when the person closes it. Its text view
// keeps the text from assistive technology unless a screen reader runs,
// copies it out marked as a secret and keeps it out of the primary
// selection.

#include <QPointer>
#include <QWidget>

#include <functional>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/Host/FilePreviews.h"

namespace morvane {

class QtPreviewWindow final : public PreviewWindow {
public:
    // `display` gives the light or dark appearance the window takes.
    explicit QtPreviewWindow(std::function<DisplayEnvironment()> display = {});
    ~QtPreviewWindow() override;
    bool present(const std::filesystem::path& file, const ItemHead& head, Language language) override;
    bool visible() const override;
    void close() override;

    // The content for a file (none when it cannot be read), also for pictures.
    static QWidget* makeContent(const std::filesystem::path& file, const ItemHead& head, Language language);
    QWidget* window() const { return window_; }
    // The sheets' look on a window: their solid surface behind, their ink
    // and fonts on its labels, and their field colour behind text.
    static void applySheetLook(QWidget* window, const Palette& palette);

private:
    std::function<DisplayEnvironment()> display_;
    QPointer<QWidget> window_;
};

}  // namespace morvane
