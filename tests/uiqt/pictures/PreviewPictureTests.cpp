// The file preview window in pictures, light and dark: a text file and a
// file shown by its facts, on the sheets' solid surface with their ink and
// field colours.

#include <gtest/gtest.h>

#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "PictureSupport.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Host/QtPreviewWindow.h"

namespace morvane {
namespace {

using testing::describe;
using testing::pixelAt;

ItemHead fileHead(const std::string& name, std::int64_t size) {
    ItemHead h;
    h.id = "f1";
    h.title = name;
    h.kind = ItemKind::file;
    h.file = FileInfo{name, "public.data", size};
    return h;
}

// The window's content on a frame with the sheets' look, as the window
// shows it.
QImage render(const std::filesystem::path& file, const ItemHead& head, ColorScheme scheme) {
    QWidget frame;
    auto* layout = new QVBoxLayout(&frame);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(QtPreviewWindow::makeContent(file, head, Language::en));
    ThemeEnvironment env;
    env.isSnapshot = true;
    env.surfaceMode = SurfaceMode::solid;
    env = env.withScheme(scheme);
    ThemeScope::set(&frame, env);
    QtPreviewWindow::applySheetLook(&frame, env.palette);
    frame.resize(560, 420);
    return Snapshot::render(frame);
}

TEST(PreviewPictureTest, TheWindowTakesTheSheetsLookInBothSchemes) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "morvane-preview-picture";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "notes.md") << "# Notes\nThe staging database moves on Friday.\n";
    std::ofstream(dir / "blob.bin", std::ios::binary) << std::string("\0\x01\xff\xfe", 4);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Palette p = Palette::forScheme(scheme);
        const std::string look = scheme == ColorScheme::dark ? "dark" : "light";
        const QImage text = render(dir / "notes.md", fileHead("notes.md", 48), scheme);
        // The text lies on the field colour over the solid surface.
        const QColor field = toQColor(p.field), solid = toQColor(p.solid);
        const double a = field.alphaF();
        const QColor ground = pixelAt(text, 300, 300);
        EXPECT_NEAR(ground.red(), a * field.red() + (1 - a) * solid.red(), 3) << describe(ground);
        EXPECT_NEAR(ground.green(), a * field.green() + (1 - a) * solid.green(), 3) << describe(ground);
        EXPECT_NEAR(ground.blue(), a * field.blue() + (1 - a) * solid.blue(), 3) << describe(ground);
        testing::savePicture(text, "preview-text-" + look);
        const QImage facts = render(dir / "blob.bin", fileHead("blob.bin", 4), scheme);
        const QColor surface = pixelAt(facts, 10, 10);
        EXPECT_EQ(surface.rgb(), toQColor(p.solid).rgb()) << describe(surface);
        testing::savePicture(facts, "preview-facts-" + look);
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace morvane
