// The card window as the controller shows it, drawn offscreen in both
// schemes and both languages: the empty capsule just opened, the card with
// a pasted key, and the disc the card becomes while it flies. The window
// is exactly the card's size, and the disc is 28 points square.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QPointer>

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "PictureSupport.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Qt/Card/CardView.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/Design/Snapshot.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "tests/ui/CardControllerFakes.h"
#include "tests/ui/CardFixtures.h"

namespace morvane {
namespace {

using testing::kLooks;
using testing::Look;
using testing::GatedCardPouch;

QImage shoot(QtCardWindow& window) {
    QCoreApplication::processEvents();
    return Snapshot::render(*window.panel());
}

TEST(CardWindowPictureTest, TheCapsuleTheLoadedCardAndTheDisc) {
    for (const Look& look : kLooks) {
        SCOPED_TRACE(look.name);
        ManualExecutor executor;
        ManualScheduler timers;
        GatedCardPouch pouch(executor);
        pouch.stateValue = cardtest::readyPouch(12);
        CardModel model(pouch.stateValue, look.language);
        CardPorts ports;
        ports.timers = &timers;
        ports.screenArea = [] { return std::optional<CardRect>(CardRect{0, 0, 1440, 900}); };
        ports.reduceMotion = [] { return true; };  // no animation is half-way when the picture is taken
        auto controller = std::make_shared<CardController>(
            model, pouch, Proposer::preview(), [&] { return look.language; }, executor, ports,
            [&model, &look](CardController& c) {
                return std::make_unique<QtCardWindow>(c, model, [&look] {
                    DisplayEnvironment display;
                    display.appearance = look.scheme;
                    return display;
                });
            });
        controller->open();
        executor.drain();
        auto& window = *static_cast<QtCardWindow*>(controller->window());

        const QImage empty = shoot(window);
        EXPECT_EQ(empty.width(), 560 * 2);
        EXPECT_EQ(empty.height(), 56 * 2);
        testing::savePicture(empty, std::string("card-window-empty-") + look.name);

        controller->editorPaste(SecretBytes(std::string_view("sk-proj-4fJq8ZtN2wXr7LmP0aBcDeFgHiJkLmNo")));
        executor.drain();
        window.setFrame(CardRect{0, 0, 560, model.height()});
        const QImage loaded = shoot(window);
        EXPECT_EQ(loaded.height(), static_cast<int>(std::lround(model.height() * 2)));
        testing::savePicture(loaded, std::string("card-window-key-") + look.name);

        model.disc.set(true);
        window.setRadius(14);
        window.setFrame(CardRect{0, 0, 28, 28});
        const QImage disc = shoot(window);
        EXPECT_EQ(disc.width(), 28 * 2);
        testing::savePicture(disc, std::string("card-window-disc-") + look.name);

        while (!pouch.gates.empty()) pouch.answer(std::make_exception_ptr(std::runtime_error("done")));
        executor.drain();
        controller->closeNow();
    }
}

}  // namespace
}  // namespace morvane
