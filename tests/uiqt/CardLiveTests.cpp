// The capture card end to end under Xvfb, on the real engine in a temporary
// folder (private bus and keyring from with-session.sh): another program
// puts an API key on the clipboard; the global hot key (XTest) opens the
// card where the placement rule says, as a 560 × 56 window on the X server;
// Ctrl+V loads the key and Return tucks it in. The engine then holds the
// item, the clipboard is empty, and the card has flown into the tray icon
// and closed before the coordinator was told.

// The engine's headers come before Qt's, whose `emit` keyword would clash.
#include "PouchCore/Engine/Pouch.h"
#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/PouchEnvironment.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>

#include <cmath>
#include <filesystem>
#include <optional>
#include <string>

#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Qt/Card/CardFields.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Hotkey/X11Hotkey.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;
using testing::run;
using testing::spinUntil;
using testing::X11Client;

// Not a real key: the shape the detector reads as an OpenAI project key.
constexpr char kApiKey[] = "sk-proj-Zt4fJq8N2wXr7LmP0aBcDeFgHiJkLmNoPq";

class CardLive : public ::testing::Test {
protected:
    void SetUp() override {
        if (!X11Client::canType()) GTEST_SKIP() << "built without XTest";
        char tmpl[] = "/tmp/mvcard-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auto env = PouchEnvironment::live(dir / "Pouch", false, main);
        pouch = Pouch::create(std::move(env));
        pouch->setMainExecutor(&main);
        run(main, pouch->start());
        run(main, pouch->createPouch());
    }
    void TearDown() override {
        // Whatever still serves the clipboard lets go.
        keyboard.takeSelection();
        if (pouch) pouch->stop();
        pouch.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The card's controller on this pouch and the real clipboard, with the
    // card's real window.
    std::shared_ptr<CardController> makeCard(CardModel& model, X11Pasteboard& clipboard) {
        return std::make_shared<CardController>(
            model, *pouch, Proposer::preview(), [] { return Language::en; }, main, liveCardPorts(timers, clipboard),
            [&model](CardController& c) { return std::make_unique<QtCardWindow>(c, model); });
    }

    void press(const char* key, const std::vector<std::string>& held = {}) {
        ASSERT_TRUE(keyboard.typeKey(keyboard.keycode(key), held)) << key;
    }

    fs::path dir;
    QtMainExecutor main;
    MainQueueScheduler timers{main};
    std::shared_ptr<Pouch> pouch;
    X11Client keyboard;
};

// Closes the card and lets the controller go before what it uses.
struct Release {
    std::shared_ptr<CardController>& controller;
    ~Release() {
        if (!controller) return;
        controller->closeNow();
        controller.reset();
    }
};

TEST_F(CardLive, TheHotKeyOpensTheCardCtrlVLoadsTheKeyAndReturnTucksItIn) {
    testing::TrayHost tray;
    std::optional<QSystemTrayIcon> icon;
    if (tray.start()) {
        QPixmap glyph(22, 22);
        glyph.fill(Qt::darkGray);
        icon.emplace(QIcon(glyph));
        icon->show();
        spinUntil([&] { return !icon->geometry().isEmpty(); }, std::chrono::seconds(5));
    }

    X11Pasteboard clipboard;
    CardModel model(pouch->state(), Language::en);
    std::shared_ptr<CardController> controller;
    Release release{controller};
    controller = makeCard(model, clipboard);
    controller->glyphFrame = [&icon] {
        if (!icon || icon->geometry().isEmpty()) return std::optional<CardRect>();
        return std::optional<CardRect>(QtCardWindow::yUp(icon->geometry()));
    };
    int told = 0;
    bool visibleWhenTold = true;
    std::vector<ItemHead> heads;
    TuckedToast toast;
    controller->onTucked = [&](const std::vector<ItemHead>& h, const UndoToken&, const TuckedToast& t) {
        ++told;
        heads = h;
        toast = t;
        visibleWhenTold = controller->visible();
    };

    Hotkey hotkey(main);
    ASSERT_TRUE(hotkey.registerKey(HotkeySpec::standard()));
    std::weak_ptr<CardController> weak = controller;
    hotkey.action = [weak] {
        if (auto c = weak.lock()) c->toggle();
    };

    ASSERT_TRUE(testing::copyInAnotherProgram(kApiKey)) << "xclip is needed";
    ASSERT_TRUE(spinUntil([&] { return !clipboard.types().empty(); }));

    press("v", {"Super_L", "Alt_L", "Control_L"});
    ASSERT_TRUE(spinUntil([&] { return controller->visible(); }));
    auto* window = static_cast<QtCardWindow*>(controller->window());
    ASSERT_TRUE(spinUntil([&] { return window->panel()->isActiveWindow(); }));

    // Where the placement rule puts it, as the X server has it once the
    // opening slide has ended: a window manager applies the last frame's
    // move when it gets to it, so the place is waited for, and a place
    // that is off by a pixel is still off when the wait ends.
    const CardRect area = QtCardWindow::yUp(screenFrameUnderMouse());
    const QRect expected = QtCardWindow::yDown(CardController::placement(area, 56));
    spinUntil([&] {
        const auto at = testing::x11Geometry(window->panel()->winId());
        return at && at->x == expected.x() && at->y == expected.y() && at->height == 56u;
    }, std::chrono::seconds(5));
    const auto geometry = testing::x11Geometry(window->panel()->winId());
    ASSERT_TRUE(geometry.has_value());
    EXPECT_TRUE(geometry->viewable);
    EXPECT_EQ(geometry->width, 560u);
    EXPECT_EQ(geometry->height, 56u);
    EXPECT_EQ(geometry->x, expected.x());
    EXPECT_EQ(geometry->y, expected.y());

    press("v", {"Control_L"});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == CardModel::Phase::ready; }));
    ASSERT_TRUE(model.proposal().has_value());
    EXPECT_EQ(model.source()->how, Source::How::paste);
    // Past the Return guard.
    testing::spinFor(std::chrono::milliseconds(400));
    press("Return");

    ASSERT_TRUE(spinUntil([&] { return told == 1; }, std::chrono::seconds(20)));
    EXPECT_FALSE(visibleWhenTold);
    EXPECT_FALSE(controller->visible());
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_TRUE(toast.cleared);

    // The engine holds the item.
    const auto items = pouch->items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, heads[0].id);
    EXPECT_EQ(items[0].title, heads[0].title);

    // The clipboard no longer holds the key, for any program.
    const auto text = testing::whileSpinning([&] { return keyboard.convert("UTF8_STRING"); });
    EXPECT_TRUE(!text || text->find("sk-proj-") == std::string::npos);

    // The card flew: its last frame was the small disc (18 points at the
    // glyph, or the fade's unchanged frame when no tray is running). A busy
    // window manager may answer the flight's earlier frames after the last:
    // the toolkit takes each answer's size, so the last one is waited for.
    if (icon && !icon->geometry().isEmpty()) {
        EXPECT_TRUE(spinUntil([&] { return window->panel()->size() == QSize(18, 18); }, std::chrono::seconds(10)))
            << window->panel()->width() << "x" << window->panel()->height();
    }
    EXPECT_EQ(window->panel()->windowOpacity(), 1.0);
}

// Tab walks the card's zones top to bottom by real key presses (the name,
// the readings of a value it does not know, the category strip) and comes
// round again; Shift+Tab walks back. The env name and the counts are shown,
// not edited, and the buttons answer Return and Ctrl+Return, so none of
// them is a stop.
TEST_F(CardLive, TabWalksTheZonesTopToBottomAndShiftTabWalksBack) {
    X11Pasteboard clipboard;
    CardModel model(pouch->state(), Language::en);
    std::shared_ptr<CardController> controller;
    Release release{controller};
    controller = makeCard(model, clipboard);

    ASSERT_TRUE(testing::copyInAnotherProgram("plain words nobody would call a key")) << "xclip is needed";
    ASSERT_TRUE(spinUntil([&] { return !clipboard.types().empty(); }));
    controller->toggle();
    ASSERT_TRUE(spinUntil([&] { return controller->visible(); }));
    auto* window = static_cast<QtCardWindow*>(controller->window());
    ASSERT_TRUE(spinUntil([&] { return window->panel()->isActiveWindow(); }));
    press("v", {"Control_L"});
    ASSERT_TRUE(spinUntil([&] { return model.phase() == CardModel::Phase::ready; }));
    const std::vector<CardFocus> order = model.focusOrder();
    ASSERT_EQ(order, (std::vector<CardFocus>{CardFocus::name, CardFocus::choices, CardFocus::strip}));
    ASSERT_TRUE(spinUntil([&] { return model.focus() == CardFocus::name; }));
    ASSERT_TRUE(spinUntil([&] { return window->nameField()->hasFocus(); }));

    const auto walk = [&](const char* key, const std::vector<std::string>& held, const std::vector<CardFocus>& expected) {
        for (const CardFocus next : expected) {
            press(key, held);
            EXPECT_TRUE(spinUntil([&] { return model.focus() == next; }))
                << "after " << key << " the focus is " << static_cast<int>(model.focus());
            // The name field has the keyboard exactly while its zone has the focus.
            EXPECT_TRUE(spinUntil([&] { return window->nameField()->hasFocus() == (next == CardFocus::name); }));
        }
    };
    walk("Tab", {}, {CardFocus::choices, CardFocus::strip, CardFocus::name, CardFocus::choices});
    walk("Tab", {"Shift_L"}, {CardFocus::name, CardFocus::strip, CardFocus::choices});
}

}  // namespace
}  // namespace morvane
