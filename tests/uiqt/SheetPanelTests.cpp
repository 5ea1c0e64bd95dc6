// The sheet window on the floating panel under Xvfb: placed 24 % of the
// visible height below the top and centred, grown downwards with its top
// kept, closed by Escape and by losing the keyboard (unless a blur flag or
// a wait holds it), its content gone and onClose told once per close.

#include <gtest/gtest.h>

#include <QApplication>

#include <memory>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Qt/Panels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"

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

}  // namespace
}  // namespace morvane
