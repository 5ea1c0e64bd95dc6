// Adding a file through the live open dialog on a real X server: requests
// from many requesters share one dialog, which closes when they have gone.

#include "PouchUI/Qt/Host/QtFileChooser.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>

#include <memory>
#include <vector>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using testing::spinUntil;

std::size_t openFileDialogs() {
    std::size_t n = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* dialog = qobject_cast<QFileDialog*>(w);
        n += dialog != nullptr && dialog->isVisible();
    }
    return n;
}

TEST(QtFileChooser, TwentyRequestersShareOneOpenDialogThatClosesWhenTheyLeave) {
    QtMainExecutor executor;
    testing::FakeLog log;
    testing::FakePouchService service(log);
    HostOperations host(service, std::make_shared<QtFileChooser>(), executor);
    std::vector<std::shared_ptr<Cancellation>> requesters;
    for (int i = 0; i < 20; ++i) {
        requesters.push_back(Cancellation::make(executor));
        host.addFile(requesters.back());
    }
    ASSERT_TRUE(spinUntil([] { return openFileDialogs() > 0; }));
    spinUntil([] { return openFileDialogs() > 1; }, std::chrono::milliseconds(300));
    EXPECT_EQ(openFileDialogs(), 1u);

    for (int i = 0; i < 19; ++i) requesters[i]->cancel();
    spinUntil([] { return openFileDialogs() == 0; }, std::chrono::milliseconds(300));
    EXPECT_EQ(openFileDialogs(), 1u) << "closed while a requester still waited";
    requesters[19]->cancel();
    EXPECT_TRUE(spinUntil([] { return openFileDialogs() == 0; })) << "the dialog outlived its requesters";
    // Closed dialogs are gone, not hidden.
    EXPECT_TRUE(spinUntil([] {
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QFileDialog*>(w)) return false;
        }
        return true;
    }));
}

}  // namespace
}  // namespace morvane
