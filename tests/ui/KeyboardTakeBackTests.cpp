// A window that lost the keyboard takes it back when the window manager
// parked the focus on nobody within the grace time after the window was
// shown, as often as that happens; it lets go when another program took the
// keyboard, when the grace time is over, or when the person pressed
// elsewhere first; a loss reported while the keyboard is on the window
// again keeps the window as it is.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchUI/Core/FloatingPanels/KeyboardTakeBack.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using TakeBackClock = KeyboardTakeBack::Clock;

const TakeBackClock::time_point t0 = TakeBackClock::time_point{} + 1h;

struct TakeBackStep {
    enum Kind { show, hide, press, loss } kind;
    std::chrono::milliseconds at;
    KeyboardWent where = KeyboardWent::nobody;
    KeyboardLossAnswer expected = KeyboardLossAnswer::letGo;  // for a loss
};

TakeBackStep shownAt(std::chrono::milliseconds at) { return {TakeBackStep::show, at}; }
TakeBackStep hiddenAt(std::chrono::milliseconds at) { return {TakeBackStep::hide, at}; }
TakeBackStep pressAt(std::chrono::milliseconds at) { return {TakeBackStep::press, at}; }
TakeBackStep lossAt(std::chrono::milliseconds at, KeyboardWent where, KeyboardLossAnswer expected) {
    return {TakeBackStep::loss, at, where, expected};
}

struct TakeBackCase {
    std::string name;
    std::vector<TakeBackStep> steps;
};

constexpr auto nobody = KeyboardWent::nobody;
constexpr auto self = KeyboardWent::thisWindow;
constexpr auto other = KeyboardWent::anotherProgram;
constexpr auto takeBack = KeyboardLossAnswer::takeBack;
constexpr auto keep = KeyboardLossAnswer::keep;
constexpr auto letGo = KeyboardLossAnswer::letGo;

TEST(KeyboardTakeBack, ParkingIsTakenBackAndThePersonsMovesAreRespected) {
    const std::vector<TakeBackCase> cases = {
        {"the window manager parks the focus three times right after the showing",
         {shownAt(0ms), lossAt(10ms, nobody, takeBack), lossAt(400ms, nobody, takeBack),
          lossAt(KeyboardTakeBack::kGrace - 1ms, nobody, takeBack)}},
        {"a loss to nobody once the grace time is over is the person's",
         {shownAt(0ms), lossAt(KeyboardTakeBack::kGrace, nobody, letGo), lossAt(5s, nobody, letGo)}},
        {"another program's window takes the keyboard at once",
         {shownAt(0ms), lossAt(5ms, other, letGo)}},
        {"a press elsewhere, then the loss to nobody",
         {shownAt(0ms), pressAt(100ms), lossAt(150ms, nobody, letGo)}},
        {"a press before the showing counts for nothing",
         {pressAt(0ms), shownAt(50ms), lossAt(100ms, nobody, takeBack)}},
        {"the loss came before the press it is judged at",
         {shownAt(0ms), lossAt(100ms, nobody, takeBack), pressAt(200ms), lossAt(250ms, nobody, letGo)}},
        {"the keyboard is on the window again when the loss is told, grace or not",
         {shownAt(0ms), lossAt(50ms, self, keep), lossAt(10s, self, keep)}},
        {"a hidden window lets every loss go",
         {shownAt(0ms), hiddenAt(10ms), lossAt(20ms, nobody, letGo), lossAt(30ms, self, letGo)}},
        {"a window never shown lets go", {lossAt(0ms, nobody, letGo)}},
        {"showing again starts a new grace time and forgets the last press",
         {shownAt(0ms), pressAt(100ms), lossAt(200ms, nobody, letGo), shownAt(10s), lossAt(10s + 500ms, nobody, takeBack)}},
    };
    for (const TakeBackCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyboardTakeBack policy;
        for (const TakeBackStep& step : c.steps) {
            const TakeBackClock::time_point at = t0 + step.at;
            switch (step.kind) {
                case TakeBackStep::show: policy.shown(at); break;
                case TakeBackStep::hide: policy.hidden(); break;
                case TakeBackStep::press: policy.pressedElsewhere(at); break;
                case TakeBackStep::loss:
                    EXPECT_EQ(policy.lost(step.where, at), step.expected) << "loss at " << step.at.count() << " ms";
                    break;
            }
        }
    }
}

}  // namespace
}  // namespace morvane
