// The floating panel and the glass host on a real X server: key presses
// reach the owner before the focused field and the shortcuts, Escape runs
// the cancel hook or nothing, modifier changes reach the owner, a notice
// never takes the keyboard, a list panel hears that it lost it; the host
// rebuilds its background and content when the display options change.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QLineEdit>
#include <QPointer>
#include <QScreen>
#include <QShortcut>
#include <QTest>
#include <QWindow>

#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

using testing::spinUntil;

// A list panel holding a search field, shown and holding the keyboard.
struct FieldPanel {
    std::unique_ptr<FloatingPanel> panel = makeFloatingPanel(360, 240);
    QLineEdit* field = new QLineEdit;
    int shortcutRuns = 0;
    int escapeShortcutRuns = 0;

    FieldPanel() {
        panel->setContentView(field);
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), panel.get());
        QObject::connect(shortcut, &QShortcut::activated, [this] { ++shortcutRuns; });
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), panel.get());
        QObject::connect(escape, &QShortcut::activated, [this] { ++escapeShortcutRuns; });
        panel->move(100, 100);
        panel->showPanel();
        EXPECT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        field->setFocus();
        // Under a window manager the X server's keyboard focus follows Qt's
        // idea of the active window a moment later: keys typed before then go
        // elsewhere.
        if (testing::X11Client::canType()) {
            EXPECT_TRUE(testing::spinUntil([this] { return testing::x11InputFocus() == panel->winId(); }));
        }
    }

    // Types through the X server when it can, else into the platform window.
    void type(const char* keysym, Qt::Key key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
        if (testing::X11Client::canType()) {
            testing::X11Client client;
            std::vector<std::string> held;
            if (mods & Qt::ControlModifier) held.push_back("Control_L");
            const unsigned code = client.keycode(keysym);
            ASSERT_NE(code, 0u) << keysym;
            ASSERT_TRUE(client.typeKey(code, held));
            // The key has reached the panel (or never will) by the round
            // trip's end.
            ASSERT_TRUE(testing::xRoundTrip());
        } else {
            QTest::keyClick(panel->windowHandle(), key, mods);
        }
    }
};

TEST(FloatingPanelTest, TheOwnerSeesEveryPressBeforeTheFieldAndTheShortcuts) {
    FieldPanel p;
    std::vector<int> offered;
    p.panel->onKey = [&](const QKeyEvent& key) {
        offered.push_back(key.key());
        return key.key() == Qt::Key_A || key.key() == Qt::Key_K;
    };
    p.type("a", Qt::Key_A);
    p.type("b", Qt::Key_B);
    p.type("k", Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(p.field->text(), "b");
    EXPECT_EQ(p.shortcutRuns, 0) << "a press the owner took never reaches a shortcut";
    EXPECT_EQ(offered, (std::vector<int>{Qt::Key_A, Qt::Key_B, Qt::Key_K})) << "each press offered once";

    // Declined, the chord goes on to its shortcut.
    p.panel->onKey = [](const QKeyEvent&) { return false; };
    p.type("k", Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(p.shortcutRuns, 1);
}

TEST(FloatingPanelTest, EscapeRunsTheCancelHookOrDoesNothing) {
    FieldPanel p;
    int cancels = 0;
    p.panel->onKey = [](const QKeyEvent&) { return false; };
    p.panel->onCancel = [&] { ++cancels; };
    p.type("Escape", Qt::Key_Escape);
    EXPECT_EQ(cancels, 1);
    p.type("period", Qt::Key_Period, Qt::ControlModifier);
    EXPECT_EQ(cancels, 2) << "Ctrl+. cancels too";

    p.field->setText("kept");
    p.panel->onCancel = nullptr;
    p.type("Escape", Qt::Key_Escape);
    EXPECT_TRUE(p.panel->isVisible());
    EXPECT_EQ(p.field->text(), "kept");
    EXPECT_EQ(p.escapeShortcutRuns, 0) << "Escape never goes on past the panel";

    // An owner that takes Escape keeps it from the cancel hook.
    p.panel->onCancel = [&] { ++cancels; };
    p.panel->onKey = [](const QKeyEvent& key) { return key.key() == Qt::Key_Escape; };
    p.type("Escape", Qt::Key_Escape);
    EXPECT_EQ(cancels, 2);
}

TEST(FloatingPanelTest, ModifierChangesReachTheOwnerAndGoOn) {
    FieldPanel p;
    std::vector<Qt::KeyboardModifiers> flags;
    std::vector<int> offered;
    p.panel->onFlags = [&](Qt::KeyboardModifiers mods) { flags.push_back(mods); };
    p.panel->onKey = [&](const QKeyEvent& key) {
        offered.push_back(key.key());
        return false;
    };
    if (testing::X11Client::canType()) {
        testing::X11Client client;
        ASSERT_TRUE(client.typeKey(client.keycode("Control_L"), {}));
        ASSERT_TRUE(testing::xRoundTrip());
    } else {
        QTest::keyPress(p.panel->windowHandle(), Qt::Key_Control, Qt::NoModifier);
        QTest::keyRelease(p.panel->windowHandle(), Qt::Key_Control, Qt::ControlModifier);
    }
    ASSERT_EQ(flags.size(), 2u);
    EXPECT_EQ(flags[0], Qt::ControlModifier) << "the state after the press";
    EXPECT_EQ(flags[1], Qt::NoModifier);
    EXPECT_TRUE(offered.empty()) << "modifier keys are not key presses";
}

TEST(FloatingPanelTest, TheFactoryGivesAFramelessToolWindowThatClosingOnlyHides) {
    auto panel = makeFloatingPanel(340, 60);
    EXPECT_EQ(panel->size(), QSize(340, 60));
    const Qt::WindowFlags flags = panel->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_TRUE(panel->captureExcluded());
    EXPECT_EQ(panel->level(), PanelLevel::floating);

    applyPanelSettings(*panel, floatingPanelSettings(FloatingPanelKind::notice));
    EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(panel->level(), PanelLevel::status);

    QPointer<FloatingPanel> alive = panel.get();
    panel->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    panel->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel->isVisible());
    EXPECT_FALSE(alive.isNull()) << "the owner keeps the panel";
}

TEST(FloatingPanelTest, PreparingBuildsTheWindowAndItsContentWithoutShowingThem) {
    auto panel = makeFloatingPanel(360, 240);
    auto* field = new QLineEdit;
    panel->setContentView(field);
    panel->move(120, 120);
    panel->prepare();
    ASSERT_NE(panel->internalWinId(), 0u) << "the system window exists";
    EXPECT_FALSE(panel->isVisible());
    EXPECT_TRUE(field->testAttribute(Qt::WA_WState_Polished)) << "the content is styled";
    // A showing asked for would have reached the server, and the window
    // manager that maps it, by the round trip's end.
    ASSERT_TRUE(testing::wmRoundTrip());
    const auto before = testing::x11Geometry(panel->internalWinId());
    ASSERT_TRUE(before.has_value());
    EXPECT_FALSE(before->viewable) << "nothing reached the screen";

    // The showing that follows is an ordinary one.
    panel->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    EXPECT_TRUE(testing::x11Geometry(panel->winId())->viewable);
    EXPECT_EQ(panel->geometry().topLeft(), QPoint(120, 120));
    panel->hide();
    // A shown panel is left alone.
    panel->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    panel->prepare();
    EXPECT_TRUE(panel->isVisible());
}

TEST(FloatingPanelTest, APanelShownAsAnotherHidesGetsTheKeyboard) {
    // The one that goes leaves the focus to fall back (under a window
    // manager, at a time later than any event the toolkit has seen); the
    // next one still gets the keyboard, again and again.
    auto first = makeFloatingPanel(300, 120);
    auto second = makeFloatingPanel(300, 120);
    first->setContentView(new QLineEdit);
    second->setContentView(new QLineEdit);
    first->move(100, 100);
    second->move(100, 300);
    for (int round = 0; round < 3; ++round) {
        first->showPanel();
        ASSERT_TRUE(spinUntil([&] { return testing::x11InputFocus() == first->winId(); }, std::chrono::seconds(10)))
            << "round " << round;
        first->hide();
        second->showPanel();
        ASSERT_TRUE(spinUntil([&] { return testing::x11InputFocus() == second->winId(); }, std::chrono::seconds(10)))
            << "round " << round;
        EXPECT_TRUE(spinUntil([&] { return second->isActiveWindow(); }));
        second->hide();
        ASSERT_TRUE(testing::wmRoundTrip());  // the window manager has seen it go
    }
}

TEST(FloatingPanelTest, ANoticeNeverTakesTheKeyboardAndAListPanelHearsItLostIt) {
    FieldPanel list;
    // Under a window manager a window of an earlier test going away may
    // move the focus for a moment: start from the list panel holding it,
    // once the window manager has done with what came before.
    ASSERT_TRUE(testing::wmRoundTrip());
    list.panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(list.panel.get()));
    int lost = 0;
    list.panel->onLostFocus = [&] { ++lost; };

    auto notice = makeFloatingPanel(340, 60);
    applyPanelSettings(*notice, floatingPanelSettings(FloatingPanelKind::notice));
    notice->move(500, 100);
    notice->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(notice.get()));
    QTest::mouseClick(notice.get(), Qt::LeftButton, {}, QPoint(20, 20));
    // An activation the click asked for would have gone through the server
    // and the window manager, and its focus back to us, by now.
    ASSERT_TRUE(testing::wmRoundTrip());
    EXPECT_NE(QApplication::activeWindow(), notice.get());
    EXPECT_EQ(QApplication::activeWindow(), list.panel.get()) << "the list panel keeps the keyboard";
    EXPECT_EQ(lost, 0);

    // Another window takes the keyboard: the list panel is told.
    QLineEdit other;
    other.move(100, 500);
    other.show();
    other.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    EXPECT_TRUE(spinUntil([&] { return lost >= 1; }));
}

TEST(FloatingPanelTest, ScreenUnderMouseFindsThePointersScreenElseThePrimary) {
    QScreen* primary = QGuiApplication::primaryScreen();
    ASSERT_NE(primary, nullptr);
    QCursor::setPos(primary->geometry().center());
    spinUntil([&] { return QCursor::pos() == primary->geometry().center(); }, std::chrono::seconds(1));
    EXPECT_EQ(screenUnderMouse(), primary);
    EXPECT_EQ(screenFrameUnderMouse(), primary->availableGeometry());
}

// Content that wants 200 × 40.
class WantsSize : public QWidget {
public:
    QSize sizeHint() const override { return {200, 40}; }
};

// A host over an environment the test switches.
struct HostFixture {
    DisplayEnvironment env;
    std::vector<SurfaceMode> builds;
    std::unique_ptr<GlassHost> host;

    explicit HostFixture(DisplayEnvironment initial = {}) : env(initial) {
        host = std::make_unique<GlassHost>(
            12,
            [this](SurfaceMode mode) {
                builds.push_back(mode);
                return new WantsSize;
            },
            [this] { return env; });
    }
};

TEST(GlassHostTest, ContrastOrTransparencyGivesASolidRingedBackgroundRebuiltLive) {
    DisplayEnvironment contrast;
    contrast.increaseContrast = true;
    HostFixture f(contrast);
    QWidget* container = f.host->container();
    container->resize(300, 80);
    container->show();  // a hidden widget hears of its size only when shown
    ASSERT_TRUE(QTest::qWaitForWindowExposed(container));
    EXPECT_EQ(f.host->mode(), SurfaceMode::solid);
    ASSERT_NE(f.host->background(), nullptr);
    EXPECT_TRUE(f.host->background()->ring().has_value());
    EXPECT_EQ(f.host->background()->fill().alpha(), 255) << "solid means opaque";
    EXPECT_EQ(f.host->hostingView()->parentWidget(), f.host->background());
    EXPECT_EQ(f.host->background()->geometry(), container->rect());
    EXPECT_EQ(f.host->hostingView()->geometry(), container->rect());

    // The option goes off: glass, and the content is made again for it.
    f.env.increaseContrast = false;
    QPointer<QWidget> oldContent = f.host->hostingView();
    DisplayOptionsNotifier::shared().notify();
    EXPECT_EQ(f.host->mode(), SurfaceMode::glass);
    EXPECT_EQ(f.builds, (std::vector<SurfaceMode>{SurfaceMode::solid, SurfaceMode::glass}));
    EXPECT_TRUE(oldContent.isNull());
    EXPECT_FALSE(f.host->background()->ring().has_value());
    EXPECT_LT(f.host->background()->fill().alpha(), 255) << "glass is translucent";
    EXPECT_EQ(f.host->container(), container) << "the container stays";
    EXPECT_EQ(f.host->background()->geometry(), container->rect());

    f.env.reduceTransparency = true;
    DisplayOptionsNotifier::shared().notify();
    EXPECT_EQ(f.host->mode(), SurfaceMode::solid);
    EXPECT_EQ(f.builds.size(), 3u);
}

// Content that holds a field its owner keeps across builds (as the card
// holds its value field): the field goes back to the owner before the
// content goes.
class HoldsField : public QWidget {
public:
    explicit HoldsField(QLineEdit* field) : field_(field) {
        field->setParent(this);
        field->setGeometry(10, 10, 200, 24);
        field->show();
    }
    ~HoldsField() override {
        if (!field_) return;
        field_->hide();
        field_->setParent(nullptr);
    }

private:
    QPointer<QLineEdit> field_;
};

TEST(GlassHostTest, AFieldThatOutlivesARebuildKeepsTheKeyboardAndItsText) {
    QLineEdit kept;
    QPointer<QLineEdit> throwaway;
    DisplayEnvironment env;
    auto host = std::make_unique<GlassHost>(
        12,
        [&](SurfaceMode) {
            // One field kept by its owner, one made with each content.
            auto* content = new HoldsField(&kept);
            throwaway = new QLineEdit(content);
            throwaway->setGeometry(10, 40, 200, 24);
            return content;
        },
        [&] { return env; });
    auto panel = makeFloatingPanel(360, 120);
    panel->setContentView(host->container());
    panel->showPanel();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
    kept.setFocus();
    kept.setText(QStringLiteral("half-typed"));
    kept.setCursorPosition(4);
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == &kept; }));

    // The desktop turns dark while the person types.
    env.appearance = ColorScheme::dark;
    DisplayOptionsNotifier::shared().notify();
    EXPECT_EQ(kept.parentWidget(), host->hostingView());
    EXPECT_EQ(QApplication::focusWidget(), &kept);
    EXPECT_EQ(kept.text(), QStringLiteral("half-typed"));
    EXPECT_EQ(kept.cursorPosition(), 4);

    // A focused field that goes with the content is not given the keyboard
    // back after it is gone.
    throwaway->setFocus();
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == throwaway.data(); }));
    const QPointer<QLineEdit> gone = throwaway;
    env.appearance = ColorScheme::light;
    DisplayOptionsNotifier::shared().notify();
    EXPECT_TRUE(gone.isNull());
    panel.reset();
}

TEST(GlassHostTest, ARadiusWriteRestylesWithoutMakingContentAndContentSizeAsksTheContent) {
    HostFixture f;
    ASSERT_EQ(f.builds.size(), 1u);
    f.host->container()->resize(300, 80);
    f.host->container()->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(f.host->container()));
    EXPECT_EQ(f.host->background()->radius(), 12);
    f.host->setRadius(20);
    EXPECT_EQ(f.host->background()->radius(), 20);
    EXPECT_EQ(f.builds.size(), 1u);
    EXPECT_EQ(f.host->contentSize(), QSize(200, 40));
    EXPECT_EQ(f.host->hostingView()->size(), QSize(300, 80)) << "the content does not size the host";

    // Colours resolve for the appearance at the last restyle.
    const QColor lightFill = f.host->background()->fill();
    f.env.appearance = ColorScheme::dark;
    f.host->setRadius(20);
    EXPECT_EQ(f.host->background()->fill(), lightFill) << "a restyle keeps the appearance of the last build";
    f.host->rebuild();
    EXPECT_NE(f.host->background()->fill(), lightFill);

    // A released host stops listening and takes its container with it.
    QPointer<QWidget> container = f.host->container();
    f.host.reset();
    EXPECT_TRUE(container.isNull());
    DisplayOptionsNotifier::shared().notify();
}

TEST(GlassHostTest, APanelShowsTheHostsContainer) {
    HostFixture f;
    auto panel = makeFloatingPanel(360, 240);
    panel->setContentView(f.host->container());
    EXPECT_EQ(f.host->container()->geometry(), QRect(0, 0, 360, 240));
    panel->showPanel();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
    EXPECT_EQ(f.host->hostingView()->size(), QSize(360, 240));
    panel->resize(300, 100);
    EXPECT_TRUE(spinUntil([&] { return f.host->hostingView()->size() == QSize(300, 100); }));
    // The panel outliving the host keeps no dangling content.
    f.host.reset();
    EXPECT_EQ(panel->contentView(), nullptr);
}

}  // namespace
}  // namespace morvane
