// The surfaces on a desktop a person would use: openbox as the window
// manager, with and without a compositor (xcompmgr), over a black, a white
// and a busy picture. Screenshots of the whole screen (import -window root)
// go to the test's pictures folder, and probes in them check what a person
// would see: the ground of every surface keeps body text readable (4.5:1),
// text is drawn on it, and without a compositor the surfaces are solid and
// cut to their rounded shape. Also: the windows stay out of task bars and
// pagers and carry no decorations, notices never take the keyboard, and
// the card names the program the person was in, then gives the keyboard
// back to it.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/Notices/HUDController.h"
#include "PouchUI/Core/Notices/ToastController.h"
#include "PouchUI/Core/Preview/PreviewPouch.h"
#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Sheets/QtPasswordPrompter.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "model/Async/Executor.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/PrompterTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

namespace morvane {
namespace {

using testing::spinFor;
using testing::spinUntil;
using namespace std::chrono_literals;

ThemeColor themeColor(QRgb rgb) {
    return ThemeColor{static_cast<std::uint8_t>(qRed(rgb)), static_cast<std::uint8_t>(qGreen(rgb)),
                      static_cast<std::uint8_t>(qBlue(rgb))};
}

std::string describe(const ThemeColor& c) {
    return std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b);
}

// Where a surface is on the screen and its corner radius.
struct Shown {
    std::string name;
    QRect frame;
    double radius = 0;
};

Shown shownOf(const std::string& name, const FloatingPanel& panel, double radius) {
    const auto g = testing::x11Geometry(panel.winId());
    return Shown{name, g ? QRect(g->x, g->y, int(g->width), int(g->height)) : QRect(), radius};
}

// What a screenshot shows of one surface: the ground along a line just
// inside its top edge (clear of the corners and of any text), and whether
// anything inside stands out from it as text does.
void probe(const QImage& shot, const Shown& s, const Palette& palette, bool compositing, const std::string& where) {
    SCOPED_TRACE(s.name + " " + where);
    ASSERT_FALSE(s.frame.isEmpty());
    const int inset = int(std::ceil(s.radius)) + 3;
    const int y = s.frame.top() + 3;
    std::vector<ThemeColor> ground;
    for (int x = s.frame.left() + inset; x < s.frame.right() - inset; x += 2)
        ground.push_back(themeColor(shot.pixel(x, y)));
    ASSERT_FALSE(ground.empty());
    double worst = 21;
    ThemeColor worstGround;
    for (const ThemeColor& g : ground)
        for (const ThemeColor& text : {palette.ink, palette.muted}) {
            const double ratio = contrastRatio(text, g);
            if (ratio < worst) {
                worst = ratio;
                worstGround = g;
            }
        }
    EXPECT_GE(worst, bodyTextContrast) << "ground " << describe(worstGround);
    if (!compositing) {
        // Solid: the ground is the opaque solid colour, whatever lies behind.
        const ThemeColor solid = palette.solidGround;
        for (const ThemeColor& g : ground)
            ASSERT_LE(std::abs(int(g.r) - int(solid.r)) + std::abs(int(g.g) - int(solid.g)) +
                          std::abs(int(g.b) - int(solid.b)),
                      9)
                << "ground " << describe(g) << " want " << describe(solid);
    }
    // Text is drawn: some pixel inside stands well out from the ground.
    const ThemeColor base = ground[ground.size() / 2];
    double strongest = 1;
    for (int yy = s.frame.top() + 4; yy < s.frame.bottom() - 4; ++yy)
        for (int xx = s.frame.left() + inset; xx < s.frame.right() - inset; ++xx)
            strongest = std::max(strongest, contrastRatio(themeColor(shot.pixel(xx, yy)), base));
    EXPECT_GE(strongest, 3.0);
}

// The typed dots of every secure field in the window stand out from the
// field's own ground (its empty right end) as body text must.
void probeDots(const QImage& shot, const FloatingPanel& panel, const std::string& where) {
    int fields = 0;
    for (const QLineEdit* field : panel.findChildren<QLineEdit*>()) {
        if (!field->isVisible() || field->echoMode() != QLineEdit::Password || field->text().isEmpty()) continue;
        ++fields;
        SCOPED_TRACE(where + " secure field");
        const QRect r(field->mapToGlobal(QPoint(0, 0)), field->size());
        const ThemeColor ground = themeColor(shot.pixel(r.right() - 3, r.center().y()));
        double strongest = 1;
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x < r.left() + r.width() / 2; ++x)
                strongest = std::max(strongest, contrastRatio(themeColor(shot.pixel(x, y)), ground));
        EXPECT_GE(strongest, bodyTextContrast) << "field ground " << describe(ground);
    }
    EXPECT_GT(fields, 0) << where;
}

// How the X server and the window manager hold a window that never got the
// keyboard: whether it shows, whether it was put into a frame, and who has
// the keyboard.
std::string windowState(unsigned long window) {
    const auto g = testing::x11Geometry(window);
    const auto active = testing::x11ActiveWindow();
    return "viewable " + std::to_string(g && g->viewable) + ", frames " +
           std::to_string(testing::x11Ancestors(window).size()) + ", input focus " +
           std::to_string(testing::x11InputFocus()) + ", active window " + std::to_string(active ? *active : 0) +
           ", this window " + std::to_string(window);
}

// The four surfaces of the test, in one appearance, kept open.
struct Surfaces {
    explicit Surfaces(ColorScheme scheme) : scheme(scheme) {}

    ColorScheme scheme;
    QtMainExecutor main;
    MainQueueScheduler timers{main};
    ManualExecutor idle;  // the notices' time-outs never come
    std::shared_ptr<MemoryPasteboard> board = std::make_shared<MemoryPasteboard>();
    std::shared_ptr<PreviewPouch> pouch =
        std::make_shared<PreviewPouch>(std::make_shared<PreviewClipboard>(board), [] { return systemNow(); });
    X11Pasteboard clipboard;
    std::unique_ptr<CardModel> model;
    std::shared_ptr<CardController> card;
    std::shared_ptr<QtNoticeWindow> hudWindow, toastWindow;
    std::unique_ptr<HUDController> hud;
    std::unique_ptr<ToastController> toast;
    std::unique_ptr<QtSheetPanel> sheet;

    GlassHost::Environment environment() const {
        return [scheme = scheme] {
            DisplayEnvironment env;
            env.appearance = scheme;
            env.reduceMotion = true;
            env.compositing = CompositorWatch::shared().compositing();
            return env;
        };
    }

    ~Surfaces() {
        if (card) card->closeNow();
        card.reset();
        if (sheet) sheet->close();
        if (hud) hud->dismiss();
    }
};

class DesktopSurfaces : public testing::WindowManagerSuite {
protected:
    void SetUp() override {
        if (!testing::X11Client::canType()) GTEST_SKIP() << "built without XTest";
        if (!haveWm) GTEST_SKIP() << "openbox is not installed";
    }
    void press(const char* key, const std::vector<std::string>& held = {}) {
        ASSERT_TRUE(keyboard.typeKey(keyboard.keycode(key), held)) << key;
    }
    void type(const char* text) {
        for (const char* c = text; *c; ++c) press(std::string(1, *c).c_str());
    }

    // Opens all four where they do not overlap: the password sheet with a
    // typed password, the card with a typed value, a HUD and a toast.
    void open(Surfaces& s) {
        const auto env = s.environment();
        s.sheet = std::make_unique<QtSheetPanel>(env);
        s.sheet->staysOnBlur = true;  // the card takes the keyboard next
        auto model = std::make_shared<PasswordModel>(PasswordMode::remove, std::vector<std::int64_t>{},
                                                     std::nullopt, std::nullopt);
        auto field = s.sheet->makeField(SheetFieldKind::secure, "Current password");
        PasswordSheet password;
        password.model = model;
        password.fields = {field};
        s.sheet->show(Language::en, password);
        // Waits for the window manager, which a busy machine keeps waiting.
        ASSERT_TRUE(spinUntil([&] { return s.sheet->panel().isActiveWindow(); }, 30s))
            << windowState(s.sheet->panel().winId());
        s.sheet->panel().move(60, 420);
        type("hunter");
        spinFor(100ms);

        s.model = std::make_unique<CardModel>(s.pouch->state(), Language::en);
        s.card = std::make_shared<CardController>(
            *s.model, *s.pouch, Proposer::preview(), [] { return Language::en; }, s.main,
            liveCardPorts(s.timers, s.clipboard, env),
            [&s, env](CardController& c) { return std::make_unique<QtCardWindow>(c, *s.model, env); });
        s.card->open();
        auto* card = static_cast<QtCardWindow*>(s.card->window());
        ASSERT_TRUE(spinUntil([&] { return card && card->panel()->isActiveWindow(); }, 30s));
        type("secret");
        spinFor(300ms);

        s.hudWindow = std::make_shared<QtNoticeWindow>(env);
        s.hud = std::make_unique<HUDController>(s.hudWindow, s.idle);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        s.hud->show(CopyReceipt("a1", CopyVariant::value, 30), "Copied Alpha", Language::en,
                    PanelRect{900, double(screen.height() - 60), 24, 24}, [] {});
        s.toastWindow = std::make_shared<QtNoticeWindow>(env);
        s.toast = std::make_unique<ToastController>(s.toastWindow, s.idle);
        s.toast->show(ToastContent{"Alpha is in your pouch", "", true, true}, Language::en, [] {}, [] {});
        ASSERT_TRUE(spinUntil(
            [&] { return s.hudWindow->panel().isVisible() && s.toastWindow->panel().isVisible(); }, 30s));
        spinFor(300ms);
        s.hudWindow->panel().move(760, 420);
        s.toastWindow->panel().move(760, 560);
        spinFor(200ms);
    }

    std::vector<Shown> shown(Surfaces& s) {
        auto* card = static_cast<QtCardWindow*>(s.card->window());
        return {shownOf("card", *card->panel(), card->panel()->height() / 2.0),
                shownOf("sheet", s.sheet->panel(), 14), shownOf("hud", s.hudWindow->panel(), 12),
                shownOf("toast", s.toastWindow->panel(), 14)};
    }

    testing::X11Client keyboard;
};

TEST_F(DesktopSurfaces, ReadableWithAndWithoutACompositorOverAnyPicture) {
    if (QStandardPaths::findExecutable("import").isEmpty()) GTEST_SKIP() << "ImageMagick is not installed";
    const bool canComposite = !QStandardPaths::findExecutable("xcompmgr").isEmpty();
    testing::Backdrop backdrop;
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    spinFor(200ms);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        const std::string look = scheme == ColorScheme::dark ? "dark" : "light";
        Surfaces s(scheme);
        ASSERT_NO_FATAL_FAILURE(open(s));
        testing::DesktopProgram compositor;
        for (const bool compositing : {false, true}) {
            if (compositing) {
                if (!canComposite) break;
                ASSERT_TRUE(compositor.start("xcompmgr", {}));
            }
            ASSERT_TRUE(spinUntil([&] { return CompositorWatch::shared().compositing() == compositing; }, 10s));
            spinFor(400ms);  // the hosts rebuild, the compositor paints
            const auto surfaces = shown(s);
            for (const auto kind : {testing::Backdrop::Kind::black, testing::Backdrop::Kind::white,
                                    testing::Backdrop::Kind::busy}) {
                backdrop.setKind(kind);
                spinFor(250ms);
                const std::string behind = kind == testing::Backdrop::Kind::black   ? "black"
                                           : kind == testing::Backdrop::Kind::white ? "white"
                                                                                    : "busy";
                const std::string name =
                    "desktop-" + look + (compositing ? "-xcompmgr-" : "-solid-") + behind;
                const QImage shot = testing::screenshot(QString::fromStdString(name));
                ASSERT_FALSE(shot.isNull()) << name;
                for (const Shown& surface : surfaces)
                    probe(shot, surface, Palette::forScheme(scheme), compositing, name);
                probeDots(shot, *static_cast<QtCardWindow*>(s.card->window())->panel(), name + " card");
                probeDots(shot, s.sheet->panel(), name + " sheet");
                if (!compositing && kind == testing::Backdrop::Kind::white) {
                    // Cut to the shape: the card's corner shows the picture behind.
                    const Shown& card = surfaces[0];
                    EXPECT_EQ(themeColor(shot.pixel(card.frame.left(), card.frame.top())), (ThemeColor{255, 255, 255}));
                }
            }
        }
        compositor.stop();
        ASSERT_TRUE(spinUntil([&] { return !CompositorWatch::shared().compositing(); }, 10s));
    }
}

// The password prompt's corners show the picture behind it, in both looks,
// without a compositor (the window is solid and cut to its rounded shape,
// whatever display options it is handed) and with one, from its first
// frame on: before anything about it changed, and again after a wrong
// password grew it.
TEST_F(DesktopSurfaces, ThePasswordPromptsCornersShowTheDesktopBehindIt) {
    if (QStandardPaths::findExecutable("import").isEmpty()) GTEST_SKIP() << "ImageMagick is not installed";
    const bool canComposite = !QStandardPaths::findExecutable("xcompmgr").isEmpty();
    testing::Backdrop backdrop;
    backdrop.setKind(testing::Backdrop::Kind::white);
    backdrop.setGeometry(QGuiApplication::primaryScreen()->geometry());
    backdrop.show();
    spinFor(200ms);
    QtMainExecutor main;
    testing::DesktopProgram compositor;
    for (const bool compositing : {false, true}) {
        if (compositing) {
            if (!canComposite) break;
            ASSERT_TRUE(compositor.start("xcompmgr", {}));
        }
        ASSERT_TRUE(spinUntil([&] { return CompositorWatch::shared().compositing() == compositing; }, 10s));
        spinFor(200ms);
        for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
            const std::string where = std::string(scheme == ColorScheme::dark ? "dark" : "light") +
                                      (compositing ? "-xcompmgr" : "-solid");
            SCOPED_TRACE(where);
            QtPasswordPrompter prompter(main);
            // Display options that say nothing of the compositor, as the
            // desktop's own reading does.
            prompter.display = [scheme] {
                DisplayEnvironment env;
                env.appearance = scheme;
                return env;
            };
            std::optional<Outcome<PasswordAnswer>> outcome;
            const auto check = [](SecretBytes) -> Task<PasswordCheck> {
                co_return PasswordCheck{PasswordCheck::Verdict::wrong, {}};
            };
            spawn(main, prompter.askPassword(PasswordRequest{"open your pouch", "owner", "pam", check}),
                  [&](Outcome<PasswordAnswer> o) { outcome.emplace(std::move(o)); });
            QDialog* dialog = nullptr;
            ASSERT_TRUE(spinUntil([&] { return (dialog = testing::openDialog()) != nullptr; }, 5s));
            ASSERT_TRUE(spinUntil([&] {
                const auto g = testing::x11Geometry(dialog->winId());
                return g && g->viewable;
            }, 10s));
            EXPECT_EQ(dialog->mask().isEmpty(), compositing) << "cut to its shape only where nothing composites";
            // The screen is read until every corner shows the white
            // picture (at most a faint shadow over it), or for 15 s: the
            // window is painted, and composited where a compositor runs, on
            // the X server's and the compositor's own time.
            const auto corners = [&](const std::string& step) {
                std::vector<std::string> wrong;
                spinUntil([&] {
                    wrong.clear();
                    const auto g = testing::x11Geometry(dialog->winId());
                    const QImage shot =
                        testing::screenshot(QString::fromStdString("presence-corners-" + where + "-" + step));
                    if (!g || shot.isNull()) {
                        wrong.push_back(!g ? "the window is gone" : "no screenshot");
                        return false;
                    }
                    const QRect frame(g->x, g->y, int(g->width), int(g->height));
                    for (const QPoint corner :
                         {frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight()}) {
                        const QRgb p = shot.pixel(corner);
                        if (std::min({qRed(p), qGreen(p), qBlue(p)}) < 200)
                            wrong.push_back("corner " + std::to_string(corner.x()) + "," + std::to_string(corner.y()) +
                                            " is " + std::to_string(qRed(p)) + "," + std::to_string(qGreen(p)) + "," +
                                            std::to_string(qBlue(p)));
                    }
                    return wrong.empty();
                });
                for (const std::string& w : wrong) ADD_FAILURE() << step << " " << w;
            };
            ASSERT_NO_FATAL_FAILURE(corners("first"));
            QLineEdit* field = dialog->findChild<QLineEdit*>(QtPasswordPrompter::fieldName);
            ASSERT_NE(field, nullptr);
            field->setText("nope");
            QTest::keyClick(field, Qt::Key_Return);
            ASSERT_TRUE(spinUntil([&] { return !field->isReadOnly() && field->text().isEmpty(); }, 10s));
            ASSERT_NO_FATAL_FAILURE(corners("wrong"));
            dialog->reject();
            ASSERT_TRUE(spinUntil([&] { return outcome.has_value(); }, 5s));
        }
    }
    compositor.stop();
    ASSERT_TRUE(spinUntil([&] { return !CompositorWatch::shared().compositing(); }, 10s));
}

TEST_F(DesktopSurfaces, OutOfTheTaskBarUndecoratedAndNoticesNeverTakeTheKeyboard) {
    Surfaces s(ColorScheme::light);
    ASSERT_NO_FATAL_FAILURE(open(s));
    auto* card = static_cast<QtCardWindow*>(s.card->window());
    for (const FloatingPanel* panel : {static_cast<const FloatingPanel*>(card->panel()),
                                       static_cast<const FloatingPanel*>(&s.sheet->panel()),
                                       static_cast<const FloatingPanel*>(&s.hudWindow->panel()),
                                       static_cast<const FloatingPanel*>(&s.toastWindow->panel())}) {
        const auto states = testing::x11AtomNames(panel->winId(), "_NET_WM_STATE");
        const bool managed = !(panel->windowFlags() & Qt::BypassWindowManagerHint);
        if (managed) {
            EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_TASKBAR"), states.end());
            EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_SKIP_PAGER"), states.end());
            EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
            const auto extents = testing::x11Cardinals(panel->winId(), "_NET_FRAME_EXTENTS");
            EXPECT_EQ(extents, (std::vector<unsigned long>{0, 0, 0, 0})) << "no decorations";
        }
    }
    // The card has the keyboard; neither notice took it when it showed.
    EXPECT_EQ(testing::x11ActiveWindow(), std::optional<unsigned long>(card->panel()->winId()));
    EXPECT_FALSE(s.hudWindow->panel().isActiveWindow());
    EXPECT_FALSE(s.toastWindow->panel().isActiveWindow());
}

TEST_F(DesktopSurfaces, TheCardNamesTheProgramInFrontAndGivesTheKeyboardBack) {
    // Another program in front: a window of a process of its own.
    QProcess other;
    other.start("sleep", {"60"});
    ASSERT_TRUE(other.waitForStarted(5000));
    testing::X11Client program;
    const unsigned long window = program.present(static_cast<std::uint32_t>(other.processId()), 80, 80, 400, 300);
    // The window manager takes the window on first; ask again until it is active.
    for (int i = 0; i < 50 && testing::x11ActiveWindow() != window; ++i) {
        spinFor(100ms);
        program.activate();
    }
    ASSERT_EQ(testing::x11ActiveWindow(), std::optional<unsigned long>(window));
    // The person works in it a moment: the agent's loop hears of the change
    // (a window manager that activates at once leaves the news queued).
    spinFor(200ms);

    Surfaces s(ColorScheme::light);
    s.model = std::make_unique<CardModel>(s.pouch->state(), Language::en);
    const auto env = s.environment();
    s.card = std::make_shared<CardController>(
        *s.model, *s.pouch, Proposer::preview(), [] { return Language::en; }, s.main,
        liveCardPorts(s.timers, s.clipboard, env),
        [&s, env](CardController& c) { return std::make_unique<QtCardWindow>(c, *s.model, env); });
    s.card->open();
    auto* card = static_cast<QtCardWindow*>(s.card->window());
    ASSERT_TRUE(spinUntil([&] { return card->panel()->isActiveWindow(); }, 5s));
    // The window manager names the new active window a moment after Qt sees it.
    spinUntil([&] { return testing::x11ActiveWindow() == std::optional<unsigned long>(card->panel()->winId()); }, 5s);
    EXPECT_EQ(testing::x11ActiveWindow(), std::optional<unsigned long>(card->panel()->winId()));
    EXPECT_EQ(X11ActiveWindow::pid(), std::optional<std::int32_t>(::getpid()));  // the card is in front now

    // A paste: the holder of the clipboard (xclip) gives no process, so
    // the card names the program the person was in.
    ASSERT_TRUE(testing::copyInAnotherProgram("sk-proj-Zt4fJq8N2wXr7LmP0aBcDeFgHiJkLmNoPq")) << "xclip is needed";
    ASSERT_TRUE(spinUntil([&] { return !s.clipboard.types().empty(); }));
    press("v", {"Control_L"});
    ASSERT_TRUE(spinUntil([&] { return s.model->phase() == CardModel::Phase::ready; }, 10s));
    ASSERT_TRUE(s.model->sourceApp().has_value());
    EXPECT_EQ(s.model->sourceApp()->pid, std::int32_t(other.processId()));
    EXPECT_EQ(s.model->sourceApp()->name, std::optional<std::string>("sleep"));

    // Escape closes the card, and the program gets the keyboard back.
    press("Escape");
    ASSERT_TRUE(spinUntil([&] { return !s.card->visible(); }, 5s));
    EXPECT_TRUE(spinUntil([&] { return testing::x11ActiveWindow() == window; }, 5s));
    keyboard.takeSelection();  // xclip lets go
    other.kill();
    other.waitForFinished(3000);
}

}  // namespace
}  // namespace morvane
