// The sheet window on the floating panel under Xvfb: placed 24 % of the
// visible height below the top and centred, grown downwards with its top
// kept, closed by Escape and by losing the keyboard to another program
// (unless a blur flag or a wait holds it), its content gone and onClose
// told once per close; right after it is shown, a loss of the keyboard to
// nobody (a window manager parking the focus) is taken back, and a sheet
// shown right after another closed keeps the keyboard.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"
#include "model/Limits.h"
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

// A value longer than the toolkit's own cap on a line field (32,767
// characters) reaches the sheet whole, set or pasted, so the pouch stores it
// as it was given or refuses it as too long, never cut to fit.
TEST(QtSheetField, ASecureFieldHandsOnAValueLongerThanTheToolkitsCapWhole) {
    struct Case {
        std::size_t length;
        bool pasted;
        std::size_t handedOn;
    };
    const std::size_t key = static_cast<std::size_t>(Limits::keyBytes);
    const Case cases[] = {{32768, false, 32768}, {40000, true, 40000}, {key, false, key}, {key + 1, true, key + 1}};
    for (const Case& c : cases) {
        auto* line = makeSecureField({});
        QtSheetField field(line);
        const QString value(static_cast<qsizetype>(c.length), QLatin1Char('k'));
        if (c.pasted)
            line->insert(value);  // what the paste key does
        else
            line->setText(value);
        EXPECT_EQ(field.text().count(), c.handedOn) << c.length << (c.pasted ? " pasted" : " set");
    }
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

TEST(QtSheetPanel, AFieldTypedInKeepsItsTextAndTheKeyboardWhenTheDesktopsLookChanges) {
    QtSheetPanel sheet;
    auto model = std::make_shared<PasswordModel>(PasswordMode::change, std::vector<std::int64_t>{}, std::nullopt,
                                                 std::nullopt);
    auto current = sheet.makeField(SheetFieldKind::secure, "Current password");
    auto next = sheet.makeField(SheetFieldKind::secure, "New password");
    sheet.show(Language::en, passwordSheet(model, {current, next}));
    ASSERT_TRUE(spinUntil([&] { return sheet.panel().isVisible(); }));
    QWidget* second = dynamic_cast<QtSheetField&>(*next).widget();
    ASSERT_NE(second, nullptr);
    sheet.panel().activateWindow();
    second->setFocus();
    ASSERT_TRUE(spinUntil([&] { return QApplication::focusWidget() == second; }));
    next->setText(SecretBytes(std::string_view("half")));

    DisplayOptionsNotifier::shared().notify();
    EXPECT_TRUE(second->isVisible()) << "the field did not come back in the new content";
    EXPECT_EQ(second->window(), &sheet.panel());
    EXPECT_EQ(next->text().characterCount(), 4u) << "the text typed so far is gone";
    EXPECT_TRUE(spinUntil([&] { return QApplication::focusWidget() == second; })) << "the field lost the keyboard";
    sheet.close();
}

RecoveryKeySheet recoveryKey() {
    RecoveryKeySheet key;
    key.key = SecretBytes(std::string_view("alpha-beta"));
    key.shown = SecretBytes(std::string_view("alpha  beta"));
    return key;
}

// Counts the losses of the keyboard the panel reports, before the sheet
// answers them.
std::shared_ptr<int> countLosses(QtSheetPanel& sheet) {
    auto losses = std::make_shared<int>(0);
    auto answer = sheet.panel().onLostFocus;
    sheet.panel().onLostFocus = [losses, answer] {
        ++*losses;
        answer();
    };
    return losses;
}

bool hasKeyboard(QtSheetPanel& sheet) {
    return sheet.panel().isActiveWindow() && testing::x11InputFocus() == sheet.panel().winId();
}

TEST(QtSheetPanel, BlurClosesUnlessHeldAndEscapeCloses) {
    QtSheetPanel sheet;
    int closes = 0;
    sheet.onClose = [&closes] { ++closes; };
    sheet.show(Language::en, recoveryKey());
    ASSERT_TRUE(sheet.visible());
    ASSERT_TRUE(spinUntil([&] { return sheet.panel().isActiveWindow(); }, std::chrono::seconds(10)));

    {
        // Another program takes the keyboard while a confirmation prompt
        // holds the sheet.
        testing::X11Client other;
        sheet.held = 1;
        other.setInputFocus(other.present(::getpid() + 1, 40, 40, 200, 120));
        ASSERT_TRUE(spinUntil([&] { return !sheet.panel().isActiveWindow(); }, std::chrono::seconds(10)));
        EXPECT_TRUE(sheet.visible());
        sheet.held = 0;
        sheet.staysOnBlur = true;
        sheet.panel().onLostFocus();
        EXPECT_TRUE(sheet.visible());
        sheet.staysOnBlur = false;
        sheet.panel().onLostFocus();
        EXPECT_FALSE(sheet.visible());
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(sheet.panel().contentView(), nullptr);
        EXPECT_FALSE(sheet.panel().isVisible());
        sheet.close();  // closed already: nothing
        EXPECT_EQ(closes, 1);
    }

    // Shown again right after the other program's window went.
    sheet.show(Language::ko, recoveryKey());
    ASSERT_TRUE(spinUntil([&] { return hasKeyboard(sheet); }, std::chrono::seconds(10)));
    testing::X11Client keyboard;
    if (!testing::X11Client::canType()) GTEST_SKIP() << "built without XTest";
    ASSERT_TRUE(keyboard.typeKey(keyboard.keycode("Escape"), {}));
    ASSERT_TRUE(spinUntil([&] { return !sheet.visible(); }));
    EXPECT_EQ(closes, 2);
}

// The focus parked on nobody right after the sheet is shown (as a window
// manager does while it sorts out a window that closed) is taken back;
// once the sheet has been up a while, the same loss is the person's and
// closes it. Another program's window taking the keyboard closes it at once.
TEST(QtSheetPanel, TheKeyboardParkedOnNobodyRightAfterShowingIsTakenBack) {
    testing::X11Client manager;  // stands in for the window manager
    const struct {
        const char* name;
        unsigned long parkedOn;
    } parkings[] = {{"no window", 0}, {"the window under the pointer", 1}, {"the root", testing::x11RootWindow()}};
    QtSheetPanel sheet;
    const std::shared_ptr<int> losses = countLosses(sheet);
    // The time since the showing is this test's to move: however long the
    // window manager takes to give the keyboard, it is still "right after".
    auto at = KeyboardTakeBack::Clock::now();
    sheet.now = [&at] { return at; };
    for (const auto& parking : parkings) {
        SCOPED_TRACE(parking.name);
        sheet.show(Language::en, recoveryKey());
        ASSERT_TRUE(spinUntil([&] { return hasKeyboard(sheet); }, std::chrono::seconds(10)));
        const int before = *losses;
        manager.setInputFocus(parking.parkedOn);
        // The loss reaches the sheet, unless a window manager hands the
        // keyboard straight back.
        spinUntil([&] { return *losses > before; }, std::chrono::seconds(3));
        EXPECT_TRUE(sheet.visible()) << "the sheet closed on the parking";
        EXPECT_TRUE(spinUntil([&] { return hasKeyboard(sheet); }, std::chrono::seconds(10)))
            << "the sheet did not take the keyboard back";
        sheet.close();
    }

    if (!testing::x11WindowManagerRunning()) {
        // Nobody hands the keyboard back here: the loss long after the
        // showing stands.
        sheet.show(Language::en, recoveryKey());
        ASSERT_TRUE(spinUntil([&] { return hasKeyboard(sheet); }, std::chrono::seconds(10)));
        at += KeyboardTakeBack::kGrace;
        manager.setInputFocus(0);
        EXPECT_TRUE(spinUntil([&] { return !sheet.visible(); }, std::chrono::seconds(10)))
            << "a loss long after the showing kept the sheet";
        sheet.close();
    }

    if (!testing::x11WindowManagerRunning()) {
        // A window manager that ended left its word on the root: the
        // window it names is gone, and another program's window is no
        // frame of a manager's.
        unsigned long gone = 0;
        {
            testing::X11Client ended;
            gone = ended.present(::getpid() + 2, 0, 0, 10, 10);
        }
        testing::x11SetRootWindowProperty("_NET_SUPPORTING_WM_CHECK", gone);
    }
    sheet.show(Language::en, recoveryKey());
    ASSERT_TRUE(spinUntil([&] { return hasKeyboard(sheet); }, std::chrono::seconds(10)));
    testing::X11Client other;
    other.setInputFocus(other.present(::getpid() + 1, 40, 40, 200, 120));
    EXPECT_TRUE(spinUntil([&] { return !sheet.visible(); }, std::chrono::seconds(10)))
        << "the sheet stayed when another program took the keyboard";
}

// A sheet shown right after another one closed gets the keyboard and keeps
// it, round after round, whatever the window manager does with the focus of
// the window that went.
TEST(QtSheetPanel, ASheetShownRightAfterAnotherClosedKeepsTheKeyboard) {
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        QtSheetPanel first;
        first.show(Language::en, recoveryKey());
        ASSERT_TRUE(spinUntil([&] { return hasKeyboard(first); }, std::chrono::seconds(10)));
        QtSheetPanel second;
        // However long the keyboard takes to come, it is right after the showing.
        const auto shownAt = KeyboardTakeBack::Clock::now();
        second.now = [shownAt] { return shownAt; };
        first.close();
        second.show(Language::en, recoveryKey());
        EXPECT_TRUE(spinUntil([&] { return hasKeyboard(second); }, std::chrono::seconds(10)))
            << "the second sheet never got the keyboard";
        testing::spinFor(std::chrono::milliseconds(500));  // the window manager's focus has settled
        EXPECT_TRUE(second.visible()) << "the second sheet closed before it was seen";
        EXPECT_TRUE(spinUntil([&] { return hasKeyboard(second); }, std::chrono::seconds(10)))
            << "the second sheet lost the keyboard";
        second.close();
    }
}

}  // namespace
}  // namespace morvane
