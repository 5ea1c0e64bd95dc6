// A click that needs the window app, on a machine without it, as a person
// meets it: the agent's own platform and life cycle under Xvfb with trayer
// as the tray, no cloud set up (so the panel shows the set-up state of a
// new pouch), the pointer moved and clicked through XTest. "Open Morvane"
// in the panel and "Settings…" in the tray menu each show the notice that
// the app isn't installed and where it was looked for; the notice's window
// is read back from the X server and its picture written beside the test
// (notice-open-morvane.png, notice-settings.png). The hot key's notice for a
// key another KDE shortcut holds is shown the same way, in both looks and
// languages.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QScreen>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "MorvaneAgent/AgentLife.h"
#include "MorvaneAgent/QtAgentPlatform.h"
#include "PouchUI/Core/Hotkey/HotkeyReach.h"
#include "PouchUI/Core/Notices/ProblemNotice.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Design/Buttons.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/ListPanel/PanelStates.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The visible set-up state's button of the list panel, if one shows.
QWidget* setUpButton() {
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        for (QWidget* child : top->findChildren<QWidget*>()) {
            auto* state = dynamic_cast<PanelStateView*>(child);
            if (state && state->isVisible() && state->button() && state->button()->isVisible()) return state->button();
        }
    }
    return nullptr;
}

QMenu* openMenu() {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* menu = dynamic_cast<QMenu*>(top); menu && menu->isVisible()) return menu;
    return nullptr;
}

// The notice as the X server shows it: viewable, its frame, and its pixels
// read back from the screen, written to `name` beside the test.
struct ShownNotice {
    testing::X11Geometry geometry;
    QImage picture;
};

std::optional<ShownNotice> noticeOnScreen(QtAgentPlatform& platform, const std::string& name) {
    if (!testing::spinUntil([&] { return platform.problemNotice() != nullptr; }, 5s)) return std::nullopt;
    ProblemNotice* notice = platform.problemNotice();
    auto& window = dynamic_cast<QtNoticeWindow&>(notice->notice().window());
    std::optional<testing::X11Geometry> geometry;
    // Shown, its fade in (and the slide with it) ended, and the server
    // showing the window where the slide ended.
    const bool shown = testing::spinUntil(
        [&] {
            geometry = testing::x11Geometry(window.panel().winId());
            const QRect at = window.panel().geometry();
            return geometry && geometry->viewable && geometry->width > 0 && window.panel().windowOpacity() >= 1.0 &&
                   geometry->x == at.x() && geometry->y == at.y();
        },
        10s);
    if (!shown) return std::nullopt;
    const QPixmap grabbed = QGuiApplication::primaryScreen()->grabWindow(
        0, geometry->x, geometry->y, static_cast<int>(geometry->width), static_cast<int>(geometry->height));
    grabbed.save(QString::fromStdString((fs::current_path() / name).string()), "PNG");
    return ShownNotice{*geometry, grabbed.toImage()};
}

// Pixels of the text column (right of the seal, inside the padding) that
// stand out from the surface beside them: the drawn words, in either scheme.
int textPixels(const QImage& image) {
    if (image.width() < 80 || image.height() < 30) return 0;
    const int ground = qGray(image.pixel(image.width() - 8, image.height() / 2));
    int n = 0;
    for (int y = 8; y < image.height() - 8; ++y)
        for (int x = 56; x < image.width() - 16; ++x)
            if (std::abs(qGray(image.pixel(x, y)) - ground) > 20) ++n;
    return n;
}

TEST(AgentNotice, OpenMorvaneAndSettingsWithoutTheWindowAppShowTheNoticeOnScreen) {
    if (!testing::X11Client::canType()) GTEST_SKIP() << "built without XTest";
    testing::TrayHost tray;
    ASSERT_TRUE(tray.start()) << "trayer did not start";
    auto pasteboard = X11Pasteboard::installAsGeneral();
    QtMainExecutor main;
    testing::X11Client pointer;
    ASSERT_TRUE(pointer.ok());
    {
        QtAgentPlatform platform(main);
        auto delegate = std::make_shared<AppDelegate>(platform);
        delegate->applicationDidFinishLaunching();
        // The opening waits for its keyring reads off the main thread.
        ASSERT_TRUE(testing::spinUntil([&] { return delegate->built().has_value(); }, 30s)) << "the pouch did not open";
        const auto& pouch = delegate->built()->pouch;
        ASSERT_TRUE(pouch);
        // No cloud is set up: a new pouch can be made here at once.
        ASSERT_TRUE(testing::spinUntil([&] { return pouch->state().setup == PouchSetup::noPouch; }, 10s));
        QWidget* icon = testing::dockedTrayIcon();
        ASSERT_NE(icon, nullptr) << "the tray icon did not dock";

        // The panel's set-up state: "Open Morvane".
        ASSERT_TRUE(testing::x11Click(icon->winId(), 1));
        ASSERT_TRUE(testing::spinUntil([] { return setUpButton() != nullptr; }, 5s)) << "the panel did not open";
        testing::spinFor(400ms);  // the panel has settled where it opens
        QWidget* button = setUpButton();
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->accessibleName().isEmpty() ? static_cast<QAbstractButton*>(button)->text()
                                                     : button->accessibleName(),
                  QStringLiteral("Open Morvane"));
        const QPoint at = button->mapToGlobal(button->rect().center());
        ASSERT_TRUE(pointer.click(at.x(), at.y(), 1));
        const auto first = noticeOnScreen(platform, "notice-open-morvane.png");
        ASSERT_TRUE(first) << "no notice window on the screen";
        ASSERT_TRUE(platform.problemNotice()->content());
        const ProblemNoticeContent said = *platform.problemNotice()->content();
        EXPECT_EQ(said.title, "The Morvane app isn't installed");
        // A program in a build folder says it is a development build, and
        // names that folder.
        std::error_code ec;
        const fs::path place = fs::read_symlink("/proc/self/exe", ec).parent_path();
        EXPECT_NE(said.detail.find(place.string()), std::string::npos) << said.detail;
        EXPECT_NE(said.detail.find("development build"), std::string::npos) << said.detail;
        // Top right of the screen, in the notice's width, with its text drawn.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        EXPECT_EQ(first->geometry.width, 340u);
        EXPECT_EQ(first->geometry.x + static_cast<int>(first->geometry.width), screen.right() + 1 - 16);
        EXPECT_EQ(first->geometry.y, 16);
        EXPECT_GT(textPixels(first->picture), 300) << "the notice's picture shows no text";

        // The tray menu's "Settings…".
        const auto shows = platform.problemNotice()->notice().generation();
        ASSERT_TRUE(testing::x11Click(icon->winId(), 3));
        ASSERT_TRUE(testing::spinUntil([] { return openMenu() != nullptr; }, 5s)) << "the tray menu did not open";
        testing::spinFor(300ms);
        QMenu* menu = openMenu();
        QAction* settings = nullptr;
        for (QAction* action : menu->actions())
            if (action->text().startsWith(QStringLiteral("Settings"))) settings = action;
        ASSERT_NE(settings, nullptr);
        const QPoint item = menu->mapToGlobal(menu->actionGeometry(settings).center());
        ASSERT_TRUE(pointer.click(item.x(), item.y(), 1));
        ASSERT_TRUE(testing::spinUntil(
            [&] { return platform.problemNotice()->notice().generation() > shows; }, 5s))
            << "Settings… showed no notice";
        const auto second = noticeOnScreen(platform, "notice-settings.png");
        ASSERT_TRUE(second);
        EXPECT_EQ(*platform.problemNotice()->content(), said);
        EXPECT_GT(textPixels(second->picture), 300);

        delegate->applicationWillTerminate();
    }
    main.close();
}

// Where another of KDE's shortcuts holds the key, the notice says so and
// how to give Tuck In a key, readable on the screen in the light and the
// dark look, in English and Korean (notice-kde-taken-<look>-<language>.png).
TEST(AgentNotice, AKeyAnotherKdeShortcutHoldsIsToldOnScreenInEitherLookAndLanguage) {
    QtMainExecutor main;
    {
        QtAgentPlatform platform(main);
        HotkeyTexts texts;
        texts.facts.session.wayland = true;
        texts.facts.session.kde = true;
        texts.facts.held = HotkeyBackend::x11;
        texts.facts.kdeKeyTaken = true;
        texts.spec = HotkeySpec::standard();
        int shown = 0;
        for (const Appearance look : {Appearance::light, Appearance::dark}) {
            platform.setAppearance(look);
            for (const Language language : {Language::en, Language::ko}) {
                const std::string name = std::string("notice-kde-taken-") + (look == Appearance::dark ? "dark" : "light") +
                                         "-" + (language == Language::ko ? "ko" : "en") + ".png";
                SCOPED_TRACE(name);
                texts.language = language;
                const auto content = texts.x11OnlyNotice(true);
                ASSERT_TRUE(content);
                EXPECT_EQ(content->title, Words(language).t(WordKey::hotkeyKdeTaken));
                const auto before = shown++ ? platform.problemNotice()->notice().generation() : 0;
                platform.showProblemNotice(*content, language, {});
                if (before) {
                    ASSERT_TRUE(testing::spinUntil(
                        [&] { return platform.problemNotice()->notice().generation() > before; }, 5s));
                }
                const auto notice = noticeOnScreen(platform, name);
                ASSERT_TRUE(notice) << "no notice window on the screen";
                EXPECT_EQ(*platform.problemNotice()->content(), *content);
                EXPECT_GT(textPixels(notice->picture), 300) << "the notice's picture shows no text";
            }
        }
    }
    main.close();
}

}  // namespace
}  // namespace morvane

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    return RUN_ALL_TESTS();
}
