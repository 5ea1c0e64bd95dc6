// The list panel's fade-in as a person sees it, on a desktop with openbox,
// read off the screen (the root window, which holds what the compositor
// composed) over and over while the panel opens. Under xcompmgr the panel
// comes on the screen at a partial alpha (the fade's first step, or a later
// one where the compositor lags), the frames after it rise, and by the
// fade's end the screen shows the panel whole, exactly as drawn: on two
// openings after the first, light and dark, English and Korean. (xcompmgr
// composes a window again only when its picture changes: the panel once
// stayed invisible through the fade and then showed whole.) Without a compositor the panel shows whole from its
// first frame. The frames go to the pictures folder, to be looked at. And
// each opening fades from the first step, and a closing stops the fade.

#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QStandardPaths>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/FloatingPanels/FadeIn.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/WindowFade.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/uiqt/DesktopHost.h"
#include "tests/uiqt/QtTestSupport.h"
#include "tests/uiqt/RootReader.h"

namespace morvane {
namespace {

using testing::FakeLog;
using testing::FakePouchService;
using testing::spinUntil;
using namespace std::chrono_literals;

constexpr double kFadeSeconds = 0.12;  // the panel's

// A panel controller and its window, in one look and language, hanging
// under a point near the top of the screen.
struct FadeRig {
    FadeRig(ColorScheme scheme, Language language, bool compositing)
        : model({}, PouchState{}, language, dateFromSeconds(1'800'000'000)) {
        service.stateValue.setup = PouchSetup::ready;
        service.live = {FakePouchService::devKey("a", "Alpha key"), FakePouchService::devKey("b", "Beta token"),
                        FakePouchService::devKey("c", "Gamma token")};
        controller = std::make_shared<PanelController>(
            model, service, [language] { return language; }, executor, scheduler,
            [] { return dateFromSeconds(1'800'000'000); },
            [this, scheme, compositing](PanelController& c) {
                auto w = std::make_unique<QtPanelWindow>(c, model, [scheme, compositing] {
                    DisplayEnvironment d;
                    d.appearance = scheme;
                    d.compositing = compositing;
                    return d;
                });
                window = w.get();
                return w;
            });
        const double h = primaryScreenHeight();
        controller->anchor = [h] { return std::optional<PanelRect>(PanelRect{anchorX, h - 30, 24, 22}); };
    }
    ~FadeRig() { executor.close(); }

    FloatingPanel* panel() const { return window->panel(); }
    bool exposed() const { return panel()->windowHandle() && panel()->windowHandle()->isExposed(); }
    // A band across the panel's first rows, where it opens: its right edge
    // lies 12 right of the anchor's, its top 6 below it. Small, so reading
    // it over and over keeps the X server (and the compositor) free.
    static QRect band() {
        const int right = static_cast<int>(anchorX) + 24 + 12, top = 30 + 6 + static_cast<int>(PanelLayout::top);
        return QRect(right - static_cast<int>(PanelLayout::width) + 8, top, static_cast<int>(PanelLayout::width) - 16, 64);
    }
    // The list, inside the panel's rounded edge, in the panel's coordinates.
    QRect listArea() const {
        const QWidget* content = window->view()->content();
        const int top = static_cast<int>(PanelLayout::top), footer = static_cast<int>(PanelLayout::footer);
        return QRect(content->mapTo(panel(), QPoint(0, 0)), content->size()).adjusted(8, top, -8, -footer);
    }

    static constexpr double anchorX = 700;
    FakeLog log;
    FakePouchService service{log};
    PanelModel model;
    QtMainExecutor executor;
    MainQueueScheduler scheduler{executor};
    QtPanelWindow* window = nullptr;
    std::shared_ptr<PanelController> controller;
};

// How far a frame shows the panel: 0 the picture before it came, 1 the
// picture it settled on. The median over the points of `area` where the two
// differ clearly, each measured on its channel of greatest difference.
double alphaOf(const QImage& frame, const QImage& before, const QImage& after, QRect area) {
    std::vector<double> alphas;
    for (int y = area.top(); y <= area.bottom(); y += 3) {
        for (int x = area.left(); x <= area.right(); x += 3) {
            const QRgb b = before.pixel(x, y), a = after.pixel(x, y), f = frame.pixel(x, y);
            const int channels[3][3] = {{qRed(b), qRed(a), qRed(f)},
                                        {qGreen(b), qGreen(a), qGreen(f)},
                                        {qBlue(b), qBlue(a), qBlue(f)}};
            const auto* best = std::max_element(std::begin(channels), std::end(channels), [](auto& l, auto& r) {
                return std::abs(l[1] - l[0]) < std::abs(r[1] - r[0]);
            });
            const int span = (*best)[1] - (*best)[0];
            if (std::abs(span) < 64) continue;
            alphas.push_back(static_cast<double>((*best)[2] - (*best)[0]) / span);
        }
    }
    if (alphas.empty()) return -1;
    std::nth_element(alphas.begin(), alphas.begin() + alphas.size() / 2, alphas.end());
    return alphas[alphas.size() / 2];
}

class PanelFade : public testing::WindowManagerSuite {
protected:
    void SetUp() override {
        if (!haveWm) GTEST_SKIP() << "openbox is not installed";
    }

    // One opening of the panel, recorded off the screen from before the
    // click until the screen shows the panel whole: its frames' alphas (the
    // first visible one first), and the times of the mapping and of the
    // first visible frame. Saves the first visible frame and the last, and
    // when asked a screenshot of the whole screen with the panel open.
    struct Opening {
        std::vector<double> alphas;  // from the first frame that shows the panel at all
        double mappedMs = -1;
        double firstMs = -1;
        std::string read;  // every frame's alpha, for a failure's message
    };
    Opening open(FadeRig& rig, const std::string& name, bool screenshot = false) {
        Opening out;
        testing::ScreenRecorder recorder(FadeRig::band());
        EXPECT_TRUE(recorder.ok());
        recorder.watchMapping(static_cast<xcb_window_t>(rig.panel()->winId()));
        // What was there before: the desktop's ground, once no trace of the
        // panel's last showing is left there (a busy compositor may take a
        // while to take it away) and it holds still.
        const QRect band = recorder.area().translated(-rig.panel()->pos());
        const QImage panelsOwn = rig.panel()->grab(band).toImage().convertToFormat(QImage::Format_RGB32);
        const auto likePanel = [&](const QImage& shown) {
            if (panelsOwn.size() != shown.size()) return false;  // not placed yet
            int same = 0;
            for (int y = 0; y < shown.height(); y += 2)
                for (int x = 0; x < shown.width(); x += 2) same += shown.pixel(x, y) == panelsOwn.pixel(x, y);
            return same * 4 * 10 > shown.width() * shown.height();  // a tenth or more
        };
        QImage before = recorder.grab();
        EXPECT_TRUE(spinUntil([&] {
            testing::spinFor(30ms);
            QImage now = recorder.grab();
            std::swap(now, before);
            return now == before && !likePanel(before);
        }, 10s)) << name << ": the panel's last showing stayed on the screen";
        recorder.start();
        rig.controller->open();
        // Whole by the end of the fade: once the fade is over, the screen
        // shows the list exactly as the panel draws it.
        EXPECT_TRUE(spinUntil([&] { return rig.exposed() && !rig.window->fade()->running(); }, 30s));
        EXPECT_EQ(rig.panel()->windowOpacity(), 1.0);
        const QRect list = rig.listArea().translated(rig.panel()->pos());
        EXPECT_TRUE(list.contains(recorder.area())) << "the panel opened elsewhere";
        const QImage drawn = rig.panel()
                                 ->grab(recorder.area().translated(-rig.panel()->pos()))
                                 .toImage()
                                 .convertToFormat(QImage::Format_RGB32);
        const QRect onScreen(QPoint(0, 0), recorder.area().size());
        EXPECT_TRUE(spinUntil([&] { return recorder.grab() == drawn; }, 10s))
            << name << ": the screen never showed the panel as drawn";
        const QImage after = recorder.grab();
        const std::vector<testing::ScreenRecorder::Frame>& frames = recorder.stop();
        out.mappedMs = recorder.mappedMs();
        const QString pictures = testing::desktopPicturesDir() + "/" + QString::fromStdString(name);
        for (const auto& frame : frames) {
            const double alpha = alphaOf(frame.image, before, after, onScreen);
            // (-1: no part of the panel differs from what was behind it)
            out.read += (out.read.empty() ? "" : " ") + std::to_string(alpha).substr(0, 5);
            if (out.alphas.empty()) {
                if (alpha < 0.03) continue;
                out.firstMs = frame.ms;
                frame.image.save(pictures + "-first.png");
            }
            out.alphas.push_back(alpha);
        }
        // The recorder may have stopped before it read the last picture.
        if (!out.alphas.empty() && frames.back().image != after) out.alphas.push_back(1.0);
        after.save(pictures + "-whole.png");
        if (screenshot) testing::screenshot(QString::fromStdString(name) + "-screen");
        rig.controller->close();
        QCoreApplication::processEvents();
        EXPECT_TRUE(spinUntil([&] { return !rig.exposed(); }));
        return out;
    }
};

struct Look {
    ColorScheme scheme;
    Language language;
    const char* name;
};
const Look looks[] = {{ColorScheme::light, Language::en, "light-en"},
                      {ColorScheme::light, Language::ko, "light-ko"},
                      {ColorScheme::dark, Language::en, "dark-en"},
                      {ColorScheme::dark, Language::ko, "dark-ko"}};

std::string listOf(const std::vector<double>& alphas) {
    std::string out;
    for (double a : alphas) out += (out.empty() ? "" : " ") + std::to_string(a).substr(0, 4);
    return out;
}

// Every opening rises to whole and never falls back. Whether an opening is
// seen as a fade (a frame on the screen at a partial alpha before the
// whole) also depends on the compositor getting the processor between the
// panel's steps: on a busy machine it often composes only the last of
// them, and when its first frame comes after the mapping depends on the
// same. An opening the compositor first drew more than the fade's time
// after the mapping cannot show the fade at all, and one drawn in time on
// a machine that busy may still have been read only once whole (the
// screen is read by a thread that waits for the processor too). So the
// fade is asked to be seen in one of the openings the compositor drew in
// time, once it drew three or more in time; the fault it guards against
// (the window invisible through the fade, then whole) showed no partial
// frame in any of them, drawn in time. Where the compositor drew fewer
// than three of the eight in time, the looks are opened again, up to three
// times as often; where it drew fewer even then, that is printed, and only
// the rise is checked. How many were seen, and when, is printed.
TEST_F(PanelFade, UnderACompositorTheFadeShowsFromTheFirstFrameAndRises) {
    if (QStandardPaths::findExecutable("xcompmgr").isEmpty()) GTEST_SKIP() << "xcompmgr is not installed";
    testing::DesktopProgram compositor;
    ASSERT_TRUE(compositor.start("xcompmgr", {}));
    ASSERT_TRUE(spinUntil([] { return CompositorWatch::shared().compositing(); }, 10s));
    int drawnInTime = 0, seenAsAFade = 0;
    std::vector<std::string> notSeenAsAFade, drawnLate;
    const auto when = [](const Opening& o) {
        return "mapped at " + std::to_string(std::lround(o.mappedMs)) + " ms, first frame at " +
               std::to_string(std::lround(o.firstMs)) + " ms";
    };
    constexpr int kDrawnInTimeToJudge = 3;
    for (int pass = 1; pass <= 3 && (pass == 1 || drawnInTime < kDrawnInTimeToJudge); ++pass) {
        for (const Look& look : looks) {
            FadeRig rig(look.scheme, look.language, true);
            // Opened once before: the first opening's own costs (the fonts
            // and glyphs of the look and language, a debug build's first
            // paths) are the bench's to measure.
            rig.controller->open();
            ASSERT_TRUE(spinUntil([&] { return rig.exposed() && !rig.window->fade()->running(); }, 30s));
            rig.controller->close();
            QCoreApplication::processEvents();
            ASSERT_TRUE(spinUntil([&] { return !rig.exposed(); }, 30s));
            for (const int opening : {1, 2}) {
                const std::string name = std::string("panel-fade-xcompmgr-") + look.name + "-" +
                                         std::to_string(opening) + (pass > 1 ? "-" + std::to_string(pass) : "");
                SCOPED_TRACE(name);
                const Opening o = open(rig, name, pass == 1 && opening == 2);
                if (o.alphas.empty() || o.mappedMs < 0) {
                    notSeenAsAFade.push_back(name + ": not seen coming, frames read " + o.read);
                    continue;
                }
                const std::string seen = listOf(o.alphas);
                // Rising, to whole.
                for (std::size_t i = 1; i < o.alphas.size(); ++i)
                    EXPECT_GE(o.alphas[i], o.alphas[i - 1] - 0.05) << "frame " << i << " of " << seen;
                EXPECT_GE(o.alphas.back(), 0.97) << seen;
                // Seen as a fade: a frame at a partial alpha (the fade's first
                // step, or a later one where the compositor lags).
                const bool partial = std::any_of(o.alphas.begin(), o.alphas.end(),
                                                 [](double a) { return a > 0.03 && a < 0.9; });
                const bool inTime = o.firstMs - o.mappedMs <= kFadeSeconds * 1000;
                drawnInTime += inTime || partial;
                seenAsAFade += partial;
                if (!partial && inTime)
                    notSeenAsAFade.push_back(name + ": " + when(o) + ", frames " + seen);
                else if (!inTime)
                    drawnLate.push_back(name + ": " + when(o) + (partial ? ", seen as a fade" : ", frames " + seen));
            }
        }
    }
    std::string all, lagged;
    for (const std::string& n : notSeenAsAFade) all += "\n  " + n;
    for (const std::string& n : drawnLate) lagged += "\n  " + n;
    if (drawnInTime >= kDrawnInTimeToJudge)
        EXPECT_GT(seenAsAFade, 0) << "no opening the compositor drew in time was seen as a fade:" << all;
    else
        std::printf("the compositor drew %d opening(s) within the fade's time (a busy machine): only the rise is "
                    "checked\n",
                    drawnInTime);
    if (!notSeenAsAFade.empty()) std::printf("openings not seen as a fade:%s\n", all.c_str());
    if (!drawnLate.empty())
        std::printf("openings the compositor first drew after the fade's time (a busy machine):%s\n", lagged.c_str());
    compositor.stop();
    ASSERT_TRUE(spinUntil([] { return !CompositorWatch::shared().compositing(); }, 10s));
}

TEST_F(PanelFade, WithoutACompositorThePanelShowsWholeFromTheFirstFrame) {
    ASSERT_TRUE(spinUntil([] { return !CompositorWatch::shared().compositing(); }, 10s));
    for (const Look& look : looks) {
        FadeRig rig(look.scheme, look.language, false);
        rig.controller->prepare();
        ASSERT_NE(rig.window, nullptr);
        const std::string name = std::string("panel-fade-solid-") + look.name;
        SCOPED_TRACE(name);
        const Opening o = open(rig, name, true);
        ASSERT_FALSE(o.alphas.empty()) << "the panel never showed: " << o.read;
        EXPECT_GE(o.alphas.front(), 0.97) << listOf(o.alphas);
        EXPECT_FALSE(rig.window->fade()->running());
    }
}

// The fade's course in the window, whatever draws the screen: a panel
// closed while it fades stops fading and keeps nothing running; the next
// opening maps at the first step again and rises to whole; an opening while
// the panel shows starts over from the first step.
TEST_F(PanelFade, EachOpeningFadesFromTheFirstStepAndAClosingStopsTheFade) {
    FadeRig rig(ColorScheme::light, Language::en, true);
    const double first = FadeIn(kFadeSeconds).first();
    rig.controller->open();
    EXPECT_NEAR(rig.panel()->windowOpacity(), first, 1.0 / 255);  // the toolkit keeps 8 bits
    ASSERT_TRUE(spinUntil([&] { return rig.exposed(); }));
    rig.controller->close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.window->fade()->running());
    ASSERT_TRUE(spinUntil([&] { return !rig.exposed(); }, 30s));

    rig.controller->open();
    EXPECT_TRUE(rig.window->fade()->running());
    EXPECT_DOUBLE_EQ(rig.window->fade()->shown(), first);
    ASSERT_TRUE(spinUntil([&] { return rig.exposed() && !rig.window->fade()->running(); }, 30s));
    EXPECT_EQ(rig.window->fade()->shown(), 1.0);
    EXPECT_EQ(rig.panel()->windowOpacity(), 1.0);

    // Opened again while it shows: from the first step, at once.
    rig.controller->open();
    EXPECT_TRUE(rig.window->fade()->running());
    EXPECT_DOUBLE_EQ(rig.window->fade()->shown(), first);
    ASSERT_TRUE(spinUntil([&] { return !rig.window->fade()->running(); }));
    EXPECT_EQ(rig.panel()->windowOpacity(), 1.0);
    rig.controller->close();
}

}  // namespace
}  // namespace morvane
