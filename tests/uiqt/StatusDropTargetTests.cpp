// The tray icon's drop target on a plain window, driven by made-up drags:
// which window it holds, and the order of its hooks. The real drag over a
// docked icon is in StatusItemTrayTests.
#include "PouchUI/Qt/Capture/StatusDropTarget.h"
#include "PouchUI/Qt/Capture/SyntheticDrag.h"

#include <gtest/gtest.h>

#include <QMimeData>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

namespace morvane {
namespace {

std::unique_ptr<QMimeData> text(const QString& s) {
    auto data = std::make_unique<QMimeData>();
    data->setText(s);
    return data;
}

TEST(StatusDropTarget, OneTargetHoldsAWindow) {
    QWidget window;
    StatusDropTarget first;
    StatusDropTarget second;
    EXPECT_FALSE(first.attach(nullptr));
    EXPECT_EQ(first.window(), nullptr);

    ASSERT_TRUE(first.attach(&window));
    EXPECT_TRUE(window.acceptDrops());
    EXPECT_TRUE(first.attach(&window)) << "attaching again to the same window";
    // Another target finds the window taken and changes nothing.
    EXPECT_FALSE(second.attach(&window));
    EXPECT_EQ(second.window(), nullptr);
    std::vector<std::string> calls;
    first.onEnter = [&] { calls.push_back("first"); };
    second.onEnter = [&] { calls.push_back("second"); };
    const SyntheticDrag drag(text(QStringLiteral("tok")), Qt::CopyAction);
    EXPECT_TRUE(drag.enter(&window).accepted);
    EXPECT_EQ(calls, std::vector<std::string>{"first"});

    // Detached, the window takes no drags; the other target may have it.
    first.detach();
    EXPECT_EQ(first.window(), nullptr);
    EXPECT_FALSE(window.acceptDrops());
    EXPECT_FALSE(drag.enter(&window).accepted);
    EXPECT_TRUE(second.attach(&window));
    // Detaching a target that holds nothing does nothing.
    first.detach();
    EXPECT_TRUE(window.acceptDrops());
    EXPECT_EQ(second.window(), &window);

    // A window that goes away is forgotten.
    {
        QWidget gone;
        ASSERT_TRUE(first.attach(&gone));
    }
    EXPECT_EQ(first.window(), nullptr);
    // Moving to another window lets go of the first.
    QWidget other;
    second.detach();
    ASSERT_TRUE(first.attach(&window));
    ASSERT_TRUE(first.attach(&other));
    EXPECT_FALSE(window.acceptDrops());
    EXPECT_TRUE(second.attach(&window));
}

// Enter, leave and drop as the icon's controller sees them: the hover ends
// before the drop is handed over, whether it is taken or not; a drag that
// is refused at the door calls nothing (the toolkit delivers nothing more
// to a window that turned the drag away).
TEST(StatusDropTarget, TheHoverEndsBeforeTheDropIsHandedOver) {
    QWidget window;
    StatusDropTarget target;
    ASSERT_TRUE(target.attach(&window));
    std::vector<std::string> calls;
    bool take = true;
    target.onEnter = [&] { calls.push_back("enter"); };
    target.onExit = [&] { calls.push_back("exit"); };
    target.onDrop = [&](Drop drop) {
        calls.push_back(drop.text ? "drop text" : "drop files");
        return take;
    };

    struct Case {
        const char* what;
        Qt::DropActions allowed;
        bool take;
        bool leaves;  // leaves instead of dropping
        std::vector<std::string> calls;
        bool accepted;
        Qt::DropAction action;
    };
    const Case cases[] = {
        {"taken", Qt::CopyAction | Qt::MoveAction, true, false, {"enter", "exit", "drop text"}, true, Qt::CopyAction},
        {"turned away by the hook", Qt::CopyAction, false, false, {"enter", "exit", "drop text"}, false,
         Qt::IgnoreAction},
        {"left", Qt::CopyAction, true, true, {"enter", "exit"}, false, Qt::IgnoreAction},
        {"a move only", Qt::MoveAction, true, false, {}, false, Qt::IgnoreAction},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        take = c.take;
        const SyntheticDrag drag(text(QStringLiteral("tok-CANARYm0rv4ne")), c.allowed);
        drag.enter(&window);
        SyntheticDrag::Answer answer;
        if (c.leaves)
            drag.leave(&window);
        else
            answer = drag.drop(&window);
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(answer.accepted, c.accepted);
        EXPECT_EQ(answer.action, c.action);
    }

    // Nothing readable (an image only) is refused at the door too.
    calls.clear();
    auto image = std::make_unique<QMimeData>();
    image->setData(QStringLiteral("image/png"), QByteArray("\x89PNG", 4));
    const SyntheticDrag imageDrag(std::move(image), Qt::CopyAction);
    EXPECT_FALSE(imageDrag.enter(&window).accepted);
    EXPECT_FALSE(imageDrag.drop(&window).accepted);
    EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace morvane
