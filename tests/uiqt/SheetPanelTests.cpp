// The sheet window on the floating panel under Xvfb: placed 24 % of the
// visible height below the top and centred, grown downwards with its top
// kept, closed by Escape and by losing the keyboard (unless a blur flag or
// a wait holds it), its content gone and onClose told once per close; a
// sheet shown right after another closed keeps the keyboard under a window
// manager, and one that loses it to another program's window closes.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Qt/Panels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

#include <unistd.h>

namespace morvane {
namespace {

using testing::spinUntil;

PasswordSheet passwordSheet(std::shared_ptr<PasswordModel> model, std::vector<std::shared_ptr<SheetField>> fields) {
    PasswordSheet sheet;
    sheet.model = std::move(model);
    sheet.fields = std::move(fields);
    return sheet;
}

TEST(QtSheetPanel, PlacedNearTheTopAndGrowsDownwards) {
    QtSheetPanel sheet;
    auto model = std::make_shared<PasswordModel>(PasswordMode::remove, std::vector<std::int64_t>{}, std::nullopt,
                                                 std::nullopt);
    auto field = sheet.makeField(SheetFieldKind::secure, "Current password");
    sheet.show(Language::en, passwordSheet(model, {field}));
    ASSERT_TRUE(spinUntil([&] { return sheet.panel().isVisible(); }));
    const QRect frame = screenFrameUnderMouse();
    const QRect shown = sheet.panel().geometry();
    EXPECT_NEAR(shown.top(), frame.top() + frame.height() * 0.24, 1.5);
    EXPECT_NEAR(shown.center().x(), frame.center().x(), 1.5);

    model->setError(std::string("That isn't the pouch password."));
    sheet.resize();
    const QRect grown = sheet.panel().geometry();
    EXPECT_EQ(grown.top(), shown.top());
    EXPECT_GT(grown.height(), shown.height());
    sheet.close();
}

TEST(QtSheetPanel, BlurClosesUnlessHeldAndEscapeCloses) {
    QtSheetPanel sheet;
    int closes = 0;
    sheet.onClose = [&closes] { ++closes; };
    RecoveryKeySheet key;
    key.key = SecretBytes(std::string_view("alpha-beta"));
    key.shown = SecretBytes(std::string_view("alpha  beta"));
    sheet.show(Language::en, key);
    ASSERT_TRUE(sheet.visible());

    sheet.held = 1;  // a confirmation prompt took the keyboard
    sheet.panel().onLostFocus();
    EXPECT_TRUE(sheet.visible());
    sheet.held = 0;
    sheet.staysOnBlur = true;
    sheet.panel().onLostFocus();
    EXPECT_TRUE(sheet.visible());
    sheet.staysOnBlur = false;
    // A loss of the keyboard to nobody (the window manager parking it) is
    // answered once a showing by taking it back; the next one closes.
    sheet.panel().onLostFocus();
    sheet.panel().onLostFocus();
    EXPECT_FALSE(sheet.visible());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(sheet.panel().contentView(), nullptr);
    EXPECT_FALSE(sheet.panel().isVisible());
    sheet.close();  // closed already: nothing
    EXPECT_EQ(closes, 1);

    sheet.show(Language::ko, key);
    ASSERT_TRUE(spinUntil([&] { return sheet.panel().isActiveWindow(); }, std::chrono::seconds(5)));
    testing::X11Client keyboard;
    if (!testing::X11Client::canType()) GTEST_SKIP() << "built without XTest";
    ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Escape"), {}));
    ASSERT_TRUE(spinUntil([&] { return !sheet.visible(); }));
    EXPECT_EQ(closes, 2);
}

// Under a window manager the keyboard goes to a sheet shown right after
// another one closed, and stays there until another program's window takes
// it: then the sheet closes.
TEST(QtSheetPanel, ASheetShownRightAfterAnotherClosedKeepsTheKeyboardUntilAnotherProgramTakesIt) {
    if (!testing::x11WindowManagerRunning()) GTEST_SKIP() << "no window manager in this session";
    RecoveryKeySheet key;
    key.key = SecretBytes(std::string_view("alpha-beta"));
    key.shown = SecretBytes(std::string_view("alpha  beta"));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QtSheetPanel first;
        first.show(Language::en, key);
        ASSERT_TRUE(spinUntil([&] { return first.panel().isActiveWindow(); }, std::chrono::seconds(10)));
        QtSheetPanel second;
        first.close();
        second.show(Language::en, key);
        EXPECT_TRUE(spinUntil([&] { return second.panel().isActiveWindow(); }, std::chrono::seconds(10)))
            << "the second sheet never got the keyboard";
        testing::spinFor(std::chrono::milliseconds(300));  // the window manager's focus has settled
        EXPECT_TRUE(second.visible()) << "the second sheet closed before it was seen";
        EXPECT_EQ(testing::x11InputFocus() != 0 && second.panel().isActiveWindow(), true);
        second.close();
    }
    // Another program's window takes the keyboard: the sheet closes.
    QtSheetPanel sheet;
    sheet.show(Language::en, key);
    ASSERT_TRUE(spinUntil([&] { return sheet.panel().isActiveWindow(); }, std::chrono::seconds(10)));
    testing::X11Client other;
    other.present(::getpid() + 1, 40, 40, 200, 120);
    EXPECT_TRUE(spinUntil([&] { return !sheet.visible(); }, std::chrono::seconds(10)))
        << "the sheet stayed when another program took the keyboard";
}

}  // namespace
}  // namespace morvane
