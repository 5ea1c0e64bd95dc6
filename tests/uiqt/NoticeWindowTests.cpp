// The notice window and the preview window on a real X server: a HUD shown
// through its controller lands where the logic placed it (y-up converted
// once), fades in, hides on dismiss; a toast's Undo clicked for real acts
// and hides; the preview window shows text, images and the facts of other
// files and tells its owner when the person closes it.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QTest>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "PouchUI/Core/Notices/HUDController.h"
#include "PouchUI/Core/Notices/ToastController.h"
#include "PouchUI/Qt/Design/QuietTextView.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Host/QtPreviewWindow.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/Notices/SmallButton.h"
#include "PouchUI/Qt/Panels/FloatingPanel.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "QtTestSupport.h"

namespace morvane {
namespace {

using testing::spinUntil;
namespace fs = std::filesystem;

DisplayEnvironment still() {
    DisplayEnvironment env;
    env.reduceMotion = true;
    return env;
}

TEST(NoticeWindow, AHUDShowsUnderItsAnchorAndHidesOnDismiss) {
    QtMainExecutor main;
    auto window = std::make_shared<QtNoticeWindow>([] { return still(); });
    HUDController hud(window, main);
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // The anchor y-up: a 24-point icon at the top, 400 points from the left.
    const PanelRect anchor{400, double(screen.height() - 24), 24, 24};
    hud.show(CopyReceipt("a1", CopyVariant::value, 30), "Copied Alpha", Language::en, anchor, [] {});
    FloatingPanel& panel = window->panel();
    ASSERT_TRUE(spinUntil([&] { return panel.isVisible() && panel.windowOpacity() > 0.99; }));
    const QRect frame = panel.geometry();
    EXPECT_EQ(frame.left() + frame.width() / 2, 412);  // centred on the icon
    EXPECT_EQ(frame.top(), 24 + 6);  // 6 points below the icon, y-down
    EXPECT_EQ(frame.width(), static_cast<int>(hud.notice().frame().width));
    hud.dismiss();
    EXPECT_TRUE(spinUntil([&] { return !panel.isVisible(); }));
}

TEST(NoticeWindow, ClickingUndoOnAToastActsOnceAndHidesIt) {
    QtMainExecutor main;
    auto window = std::make_shared<QtNoticeWindow>([] { return still(); });
    ToastController toast(window, main);
    int undos = 0;
    toast.show(ToastContent{"Alpha is in your pouch", "", true, true}, Language::en, [] {}, [&] { ++undos; });
    FloatingPanel& panel = window->panel();
    ASSERT_TRUE(spinUntil([&] { return panel.isVisible(); }));
    SmallButton* undo = nullptr;
    for (auto* b : panel.findChildren<SmallButton*>())
        if (b->title() == "Undo") undo = b;
    ASSERT_TRUE(undo);
    QTest::mouseClick(undo, Qt::LeftButton);
    EXPECT_EQ(undos, 1);
    EXPECT_FALSE(toast.notice().visible());
    EXPECT_TRUE(spinUntil([&] { return !panel.isVisible(); }));
}

struct TempFile {
    fs::path dir;
    TempFile() {
        std::string templ = (fs::temp_directory_path() / "preview-window-XXXXXX").string();
        dir = ::mkdtemp(templ.data());
    }
    ~TempFile() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

ItemHead fileHead(std::string name) {
    ItemHead h;
    h.id = "f1";
    h.title = "Stored";
    h.kind = ItemKind::file;
    h.file = FileInfo{std::move(name), "public.data", 4};
    return h;
}

TEST(PreviewWindow, ShowsTextImagesOrTheFileFacts) {
    TempFile tmp;
    std::ofstream(tmp.dir / "a.txt") << "line one\nline two";
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    image.save(QString::fromStdString((tmp.dir / "b.png").string()));
    std::ofstream(tmp.dir / "c.bin", std::ios::binary) << std::string("\0\x01\xff\xfe", 4);

    std::unique_ptr<QWidget> text(QtPreviewWindow::makeContent(tmp.dir / "a.txt", fileHead("a.txt"), Language::en));
    ASSERT_TRUE(dynamic_cast<QuietTextView*>(text.get()));
    EXPECT_EQ(static_cast<QuietTextView*>(text.get())->toPlainText(), "line one\nline two");
    std::unique_ptr<QWidget> picture(QtPreviewWindow::makeContent(tmp.dir / "b.png", fileHead("b.png"), Language::en));
    auto* label = dynamic_cast<QLabel*>(picture.get());
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->pixmap().isNull());
    std::unique_ptr<QWidget> facts(QtPreviewWindow::makeContent(tmp.dir / "c.bin", fileHead("c.bin"), Language::en));
    QStringList texts;
    for (auto* l : facts->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains("c.bin"));
    EXPECT_TRUE(texts.contains("public.data · 4 bytes"));
    EXPECT_EQ(QtPreviewWindow::makeContent(tmp.dir / "absent", fileHead("x"), Language::en), nullptr);
}

TEST(PreviewWindow, TellsItsOwnerWhenThePersonClosesIt) {
    TempFile tmp;
    std::ofstream(tmp.dir / "a.txt") << "hello";
    QtPreviewWindow window;
    int closed = 0;
    window.onClosed = [&] { ++closed; };
    ASSERT_TRUE(window.present(tmp.dir / "a.txt", fileHead("a.txt"), Language::en));
    ASSERT_TRUE(spinUntil([&] { return window.visible(); }));
    window.window()->close();  // as the window manager's close does
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window.visible());
    // Our own close is no close by the person.
    ASSERT_TRUE(window.present(tmp.dir / "a.txt", fileHead("a.txt"), Language::en));
    window.close();
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(window.present(tmp.dir / "absent", fileHead("a.txt"), Language::en));
}

TEST(PreviewWindow, ShowsItsTitleInTheDisplaysSchemeAndEscapeClosesIt) {
    TempFile tmp;
    std::ofstream(tmp.dir / "a.txt") << "hello";
    for (const ColorScheme appearance : {ColorScheme::light, ColorScheme::dark}) {
        QtPreviewWindow window([appearance] {
            DisplayEnvironment d = still();
            d.appearance = appearance;
            return d;
        });
        int closed = 0;
        window.onClosed = [&] { ++closed; };
        ASSERT_TRUE(window.present(tmp.dir / "a.txt", fileHead("a.txt"), Language::ko));
        ASSERT_TRUE(spinUntil([&] { return window.visible(); }));
        // The title inside the window, as a sheet has it.
        auto* header = window.window()->findChild<QWidget*>(QStringLiteral("previewHeader"));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->accessibleName(), QString::fromUtf8("Stored 미리 보기"));
        // The window's ground is the scheme's solid surface.
        const Palette p = Palette::forScheme(appearance);
        EXPECT_EQ(window.window()->palette().color(QPalette::Window).rgb(), toQColor(p.solid).rgb());
        // Escape closes it, as the person's close.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(window.window()->focusWidget() ? window.window()->focusWidget() : window.window(),
                                    &escape);
        EXPECT_TRUE(spinUntil([&] { return !window.visible(); }));
        EXPECT_EQ(closed, 1);
    }
}

}  // namespace
}  // namespace morvane
