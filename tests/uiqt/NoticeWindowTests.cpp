// The notice window and the preview window on a real X server: a HUD shown
// through its controller lands where the logic placed it (y-up converted
// once), fades in, hides on dismiss; a toast's Undo clicked for real acts
// and hides, also when the click comes through the X server as a person's
// does (the pointer moved onto Undo or resting there as the toast comes,
// pressed for 50 to 300 ms, in the fade-in or at full opacity); the preview window shows text, images and the facts of other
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
#include "PouchUI/Qt/Design/SecretNoteView.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Host/QtPreviewWindow.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/Notices/SmallButton.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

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

// The main loop's executor with the notices' time-outs held until the test
// runs them: the toast's clock is the test's, not the wall's.
class HeldTimeouts final : public Executor {
public:
    explicit HeldTimeouts(Executor& loop) : loop_(loop) {}
    void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
    std::shared_ptr<ExecutorCancellable> postAfter(double, std::function<void()> fn) override {
        auto held = std::make_shared<Held>();
        held->fn = std::move(fn);
        held_.push_back(held);
        return held;
    }
    // Runs the time-outs armed so far (not cancelled), as their time came.
    void fire() {
        for (const auto& held : std::exchange(held_, {}))
            if (held->fn) std::exchange(held->fn, nullptr)();
    }

private:
    struct Held final : ExecutorCancellable {
        std::function<void()> fn;
        void cancel() override { fn = nullptr; }
    };
    Executor& loop_;
    std::vector<std::shared_ptr<Held>> held_;
};

SmallButton* undoButton(FloatingPanel& panel) {
    for (auto* b : panel.findChildren<SmallButton*>())
        if (b->title() == "Undo" && b->isVisible()) return b;
    return nullptr;
}

// A person's quick click on Undo through the X server, under whatever
// window manager the session runs: the pointer moved onto the button (or
// resting there when the toast came), pressed and released 50 to 300 ms
// later, during the fade-in or once the toast is fully shown. Each click
// undoes once and hides the toast; so does one pressed just before the
// time-out and released after it.
TEST(NoticeWindow, AQuickClickOnUndoThroughTheServerUndoesInTheFadeInAndAtFullOpacity) {
    testing::X11Client pointer;
    if (!testing::X11Client::canType() || !pointer.ok()) GTEST_SKIP() << "built without XTest";
    QtMainExecutor loop;
    HeldTimeouts main(loop);
    auto window = std::make_shared<QtNoticeWindow>([] { return DisplayEnvironment{}; });  // with the fade and slide
    ToastController toast(window, main);
    FloatingPanel& panel = window->panel();
    int undos = 0;
    const auto show = [&] {
        toast.show(ToastContent{"Deleted Alpha", "", true, false}, Language::en, [] {}, [&] { ++undos; });
    };
    const auto hidden = [&] {
        toast.dismiss();
        return spinUntil([&] { return !panel.isVisible(); });
    };
    // Where Undo rests once the toast has slid into place.
    show();
    ASSERT_TRUE(spinUntil([&] { return panel.isVisible() && panel.windowOpacity() > 0.99; }));
    testing::spinFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(undoButton(panel));
    const QPoint rest = undoButton(panel)->mapToGlobal(undoButton(panel)->rect().center());
    ASSERT_TRUE(hidden());

    struct Case {
        bool motionFirst;
        bool inFadeIn;
        int holdMs;
    };
    for (const Case c : {Case{true, true, 50}, Case{true, true, 300}, Case{true, false, 50}, Case{true, false, 300},
                         Case{false, true, 50}, Case{false, true, 300}, Case{false, false, 50},
                         Case{false, false, 300}}) {
        SCOPED_TRACE(std::string(c.motionFirst ? "moved onto Undo" : "resting on Undo") +
                     (c.inFadeIn ? ", in the fade-in" : ", at full opacity") + ", held " +
                     std::to_string(c.holdMs) + " ms");
        undos = 0;
        // The pointer rests on Undo's place, or away from the toast.
        ASSERT_TRUE(c.motionFirst ? pointer.moveTo(rest.x() - 300, rest.y() + 300) : pointer.moveTo(rest.x(), rest.y()));
        testing::spinFor(std::chrono::milliseconds(50));
        show();
        ASSERT_TRUE(spinUntil([&] {
            const auto g = testing::x11Geometry(panel.winId());
            return g && g->viewable;
        }));
        if (!c.inFadeIn) {
            ASSERT_TRUE(spinUntil([&] { return panel.windowOpacity() > 0.99; }));
            testing::spinFor(std::chrono::milliseconds(50));
        }
        if (c.motionFirst) {
            SmallButton* undo = undoButton(panel);
            ASSERT_TRUE(undo);
            const QPoint at = undo->mapToGlobal(undo->rect().center());
            ASSERT_TRUE(pointer.moveTo(at.x(), at.y()));
            testing::spinFor(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(pointer.button(1, true));
        testing::spinFor(std::chrono::milliseconds(c.holdMs));
        ASSERT_TRUE(pointer.button(1, false));
        EXPECT_TRUE(spinUntil([&] { return undos > 0; }, std::chrono::seconds(3))) << "the click did not undo";
        EXPECT_EQ(undos, 1);
        if (undos == 1) {
            EXPECT_TRUE(spinUntil([&] { return !panel.isVisible(); })) << "the toast stayed after Undo";
        }
        ASSERT_TRUE(hidden());
    }

    // Resting on Undo as the toast came, pressed before its time-out and
    // released after it: the click still undoes.
    undos = 0;
    ASSERT_TRUE(pointer.moveTo(rest.x(), rest.y()));
    show();
    ASSERT_TRUE(spinUntil([&] { return panel.isVisible() && panel.windowOpacity() > 0.99; }));
    ASSERT_TRUE(pointer.button(1, true));
    ASSERT_TRUE(spinUntil([&] { return toast.notice().pressed(); })) << "the press did not reach the toast";
    main.fire();  // the toast's time has come
    ASSERT_TRUE(panel.isVisible()) << "the toast went under the held button";
    ASSERT_TRUE(pointer.button(1, false));
    EXPECT_TRUE(spinUntil([&] { return undos > 0; }, std::chrono::seconds(3)))
        << "the click across the time-out did not undo";
    EXPECT_EQ(undos, 1);
    ASSERT_TRUE(hidden());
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
    // Its copies go out marked as a secret, as the note editor's do.
    auto* view = dynamic_cast<SecretNoteView*>(text.get());
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->isReadOnly());
    EXPECT_EQ(view->toPlainText(), "line one\nline two");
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
