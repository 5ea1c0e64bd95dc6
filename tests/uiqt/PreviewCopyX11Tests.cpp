// The preview pouch's copy from the list panel on the live X11 clipboard,
// with another X client taking the clipboard in the moment before the
// write: the server refuses the agent's hand-over, and the panel answers
// as it does for the real pouch (no "Copied" notice, nothing logged),
// while the other program's copy stays on the clipboard.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Core/Preview/PreviewPouch.h"
#include "PouchUI/Qt/Clipboard/X11Pasteboard.h"
#include "model/Async/Executor.h"
#include "model/CoreError.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/XRoundTrip.h"

namespace morvane {
namespace {

using testing::spinUntil;
using testing::whileSpinning;
using testing::X11Client;

// A panel window that shows nothing: the panel's controller only needs one.
class QuietPanelWindow final : public PanelWindow {
public:
    bool visible() const override { return shown_; }
    std::vector<PanelScreen> screens() const override { return {{{0, 0, 1280, 800}, {0, 0, 1280, 800}, true}}; }
    void place(const PanelRect&) override {}
    void present() override { shown_ = true; }
    void dismiss() override { shown_ = false; }
    std::string fieldText() const override { return {}; }
    void setFieldText(const std::string&) override {}
    void setPlaceholder(const std::string&) override {}
    void selectFieldText() override {}
    std::optional<FieldSelection> fieldSelection() const override { return std::nullopt; }
    void popUpMoreMenu(const std::vector<MoreMenuEntry>&) override {}

private:
    bool shown_ = false;
};

class PreviewCopyX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client.ok()) << "no X display";
        const Date now = systemNow();
        pouch = std::make_shared<PreviewPouch>(std::make_shared<PreviewClipboard>(board), [now] { return now; });
        pouch->scheduler = std::make_shared<ManualScheduler>();
        model = std::make_unique<PanelModel>(std::vector<ItemHead>{}, PouchState{}, Language::en, now);
        panel = std::make_shared<PanelController>(
            *model, *pouch, [] { return Language::en; }, executor, scheduler, [now] { return now; },
            [](PanelController&) { return std::make_unique<QuietPanelWindow>(); });
        panel->onCopied = [this](const CopyReceipt& receipt, const ItemHead&, std::optional<std::uint64_t>) {
            copied.push_back(receipt.itemId);
        };
    }

    // Opens the panel on the item and copies it as the Return key does.
    void copyFromThePanel(const std::string& id) {
        panel->open();
        model->setSelection(PanelRow::item(id));
        panel->perform(PanelCommand::of(PanelCommand::Kind::copy));
        executor.drain();
    }

    X11Client client;
    std::shared_ptr<X11Pasteboard> board = std::make_shared<X11Pasteboard>();
    std::shared_ptr<PreviewPouch> pouch;
    std::unique_ptr<PanelModel> model;
    ManualExecutor executor;
    ManualScheduler scheduler;
    std::shared_ptr<PanelController> panel;
    std::vector<std::string> copied;
};

TEST_F(PreviewCopyX11, ACopyTheServerRefusesShowsNoNoticeAndLeavesTheOtherProgramsCopy) {
    const std::string id = "B4C6D8F0H2J4K6M8N0P2Q4R6S8";  // Wi-Fi at studio
    const auto lines = pouch->history(100).size();

    // Another program copies in the moment before the write, newer than
    // the last event the toolkit handled: the server refuses the hand-over.
    ASSERT_TRUE(testing::xRoundTrip());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the server's clock moves past Qt's
    client.takeSelection();  // without the main loop: Qt has not heard of it
    copyFromThePanel(id);

    EXPECT_TRUE(copied.empty()) << "the panel reported a copy the server refused";
    EXPECT_EQ(pouch->history(100).size(), lines);
    EXPECT_TRUE(client.ownsSelection());
    // The service's own answer is the real pouch's for a refused write.
    try {
        runUntilDone(executor, pouch->copy(id, CopyVariant::value, "r"));
        ADD_FAILURE() << "reported as copied";
    } catch (const PouchError& e) {
        EXPECT_EQ(e, pouchErrorFrom(std::make_exception_ptr(
                         CoreError("port-failed", "the clipboard refused the value"))));
    }
    EXPECT_TRUE(client.ownsSelection());

    // Once the toolkit has heard of the other copy, the same copy goes
    // through and the panel says so.
    ASSERT_TRUE(spinUntil([&] { return board->changeCount() > 0; }));
    ASSERT_TRUE(testing::xRoundTrip());
    copyFromThePanel(id);
    EXPECT_EQ(copied, std::vector<std::string>{id});
    EXPECT_EQ(pouch->history(100).size(), lines + 1);
    EXPECT_TRUE(spinUntil([&] { return !client.ownsSelection(); }));
    const auto text = whileSpinning([&] { return client.convert("UTF8_STRING"); });
    ASSERT_TRUE(text.has_value());
    const std::string value = pouch->valueForTests(id)->withBytes(
        [](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
    EXPECT_TRUE(*text == value) << "another value is on the clipboard";
    EXPECT_TRUE(pouch->clipboard->clearIfOurs());
}

}  // namespace
}  // namespace morvane
