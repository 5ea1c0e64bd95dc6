// Time from a click on the tray icon to the list panel on screen: trayer
// is the tray, the icon docks into it, and a second X client clicks the
// icon through XTest; three clocks stop as in bench_card_open (the panel
// mapped and exposed, its first visible frame on the screen, and the
// screen showing it whole, bench/FirstFrame.h: under a compositor the panel
// fades in, and its first frame shows at the fade's first step).
// The panel's window is built hidden beforehand, as the agent does once it
// has started; the panel is closed between runs. The first opening is
// printed on its own, then the median, fastest and slowest of the runs that
// follow, in milliseconds.
//
// Run under an X server with a window manager, as a person has it:
//   MORVANE_TEST_WM=openbox tests/with-session.sh build/dev/bench/bench_panel_open
//   MORVANE_TEST_WM=openbox tests/with-session.sh build/dev/bench/bench_panel_open --xcompmgr
// Usage: bench_panel_open [--runs N] [--cold] [--plain | --paired] [--xcompmgr]
//   --cold: no window is built beforehand; the first opening builds it
//   --plain: the click shows a plain toolkit window of the panel's size
//            where the panel hangs instead: the floor the panel is
//            measured against
//   --paired: the panel and the plain window open in turn, and the ratio
//             of their first frames (and of their whole frames) is taken
//             pair by pair (a change in the machine's speed reaches both
//             alike)
//   --xcompmgr: xcompmgr composites the desktop while the bench runs

#include <QApplication>
#include <QElapsedTimer>
#include <QPalette>
#include <QProcess>
#include <QStandardPaths>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/ListPanel/PanelAnchor.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "PouchUI/Qt/Status/StatusItemController.h"
#include "bench/Alternate.h"
#include "bench/FirstFrame.h"
#include "tests/ui/FakeLog.h"
#include "tests/ui/FakePouchService.h"
#include "tests/uiqt/TrayHost.h"
#include "tests/uiqt/X11Client.h"
#include "tests/uiqt/X11Windows.h"

using namespace morvane;

int main(int argc, char** argv) {
    const auto [runs, cold] = bench::openArguments(argc, argv);
    bool plain = false, paired = false, xcompmgr = false;
    for (int i = 1; i < argc; ++i) {
        plain = plain || std::string_view(argv[i]) == "--plain";
        paired = paired || std::string_view(argv[i]) == "--paired";
        xcompmgr = xcompmgr || std::string_view(argv[i]) == "--xcompmgr";
    }

    QApplication app(argc, argv);
    QProcess compositor;
    if (xcompmgr) {
        const QString program = QStandardPaths::findExecutable("xcompmgr");
        if (program.isEmpty()) {
            std::fprintf(stderr, "bench_panel_open: xcompmgr is not installed\n");
            return 1;
        }
        compositor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        compositor.start(program, {});
        if (!compositor.waitForStarted(5000) ||
            !bench::spin([] { return CompositorWatch::shared().compositing(); }, 10)) {
            std::fprintf(stderr, "bench_panel_open: xcompmgr did not start compositing\n");
            return 1;
        }
        bench::spin([] { return false; }, 0.3);  // its first frames
    }
    std::printf("compositor: %s\n", CompositorWatch::shared().compositing() ? "yes" : "none");
    testing::TrayHost tray;
    if (!tray.start()) {
        std::fprintf(stderr, "bench_panel_open: needs trayer and an X server\n");
        return 1;
    }
    if (!testing::X11Client::canType()) {
        std::fprintf(stderr, "bench_panel_open: needs XTest\n");
        return 1;
    }
    QtMainExecutor main;
    MainQueueScheduler timers(main);
    testing::FakeLog log;
    testing::FakePouchService service(log);
    service.stateValue.setup = PouchSetup::ready;
    for (int i = 0; i < 40; ++i)
        service.live.push_back(testing::FakePouchService::head("k" + std::to_string(i), "Key " + std::to_string(i)));
    PanelModel model({}, PouchState{}, Language::en, dateFromSeconds(0));
    QtPanelWindow* window = nullptr;
    auto panel = std::make_shared<PanelController>(
        model, service, [] { return Language::en; }, main, timers, [] { return dateFromSeconds(1'800'000'000); },
        [&](PanelController& c) {
            // The desktop's display options as the agent reads them (a
            // window manager without a compositor gets the opaque window).
            auto w = std::make_unique<QtPanelWindow>(c, model, [] {
                DisplayEnvironment env = DesktopDisplayOptions::shared().current();
                env.compositing = CompositorWatch::shared().compositing();
                return env;
            });
            window = w.get();
            return w;
        });

    StatusItemController status;
    status.update(service.stateValue, service.live);
    status.onClick = [&] { panel->toggle(); };
    panel->anchor = trayAnchor(status);
    status.install();
    QWidget* icon = testing::dockedTrayIcon();
    if (!icon || !status.frame()) {
        std::fprintf(stderr, "bench_panel_open: the icon did not dock in the tray\n");
        return 1;
    }

    // The panel hangs under the icon, across its middle: a pixel a little
    // inside its top edge.
    const QRect at = *status.frame();
    const QPoint probe(at.center().x(), at.bottom() + 1 + 6 + 12);
    const unsigned long iconWindow = icon->winId();
    testing::RootReader pixel;
    const auto exposed = [&] {
        QWindow* handle = window ? window->panel()->windowHandle() : nullptr;
        return handle && handle->isExposed();
    };

    const auto clickIcon = [&] { testing::x11Click(iconWindow, 1); };
    const auto settle = [] {
        // Two clicks closer than this are a double click, which opens nothing.
        bench::spin([] { return false; }, QApplication::doubleClickInterval() / 1000.0);
    };
    const auto openPanel = [&](std::optional<std::uint32_t> colour) {
        status.onClick = [&] { panel->toggle(); };
        return bench::timeOpening(pixel, probe, clickIcon, exposed, colour);
    };
    const auto closePanel = [&] {
        panel->close();
        bench::spin([&] { return !exposed(); }, 5);
        settle();
    };

    // A frameless window that stays on top, filled with its palette's
    // colour, where the panel opens and of its size (from one opening).
    std::unique_ptr<QWidget> plainWindow;
    const auto buildPlain = [&] {
        const QRect panelFrame = window->panel()->geometry();
        plainWindow = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
        plainWindow->setAutoFillBackground(true);
        QPalette colours = plainWindow->palette();
        colours.setColor(QPalette::Window, QColor(250, 249, 250));
        plainWindow->setPalette(colours);
        plainWindow->setGeometry(panelFrame);
        std::printf("a plain window of the panel's size: %d x %d\n", panelFrame.width(), panelFrame.height());
    };
    const auto plainShown = [&] { return plainWindow->windowHandle() && plainWindow->windowHandle()->isExposed(); };
    const auto openPlain = [&](std::optional<std::uint32_t> colour) {
        status.onClick = [&] { plainWindow->show(); };
        return bench::timeOpening(pixel, probe, clickIcon, plainShown, colour);
    };
    const auto closePlain = [&] {
        plainWindow->hide();
        bench::spin([&] { return !plainShown(); }, 5);
        settle();
    };
    const auto finish = [&](bool ok) {
        status.remove();
        main.close();
        if (compositor.state() != QProcess::NotRunning) {
            compositor.terminate();
            compositor.waitForFinished(3000);
        }
        return ok ? 0 : 1;
    };

    if (plain) {
        panel->open();
        if (!bench::spin(exposed, 5)) {
            std::fprintf(stderr, "bench_panel_open: the panel did not appear\n");
            return 1;
        }
        buildPlain();
        closePanel();
        return finish(
            bench::timeOpenings("bench_panel_open", "tray click to a plain window", runs, openPlain, closePlain));
    }

    // As the agent does once its socket answers.
    if (!cold) {
        QElapsedTimer preparing;
        preparing.start();
        panel->prepare();
        std::printf("building the hidden window at start: %.1f ms\n", preparing.nsecsElapsed() / 1e6);
    }

    if (paired) {
        // The first opening of each sets the colour the later ones wait for.
        const bench::Opening firstPanel = openPanel(std::nullopt);
        if (!firstPanel.ok()) {
            std::fprintf(stderr, "bench_panel_open: the panel did not appear\n");
            return finish(false);
        }
        buildPlain();
        closePanel();
        const bench::Opening firstPlain = openPlain(std::nullopt);
        closePlain();
        if (!firstPlain.ok()) {
            std::fprintf(stderr, "bench_panel_open: the plain window did not appear\n");
            return finish(false);
        }
        std::printf("first openings: panel first frame on screen after %.1f ms, whole after %.1f ms; plain window "
                    "after %.1f ms\n",
                    firstPanel.visible, firstPanel.whole, firstPlain.whole);
        bench::Alternated firstFrames, wholeFrames;
        std::vector<double> afterMapping;  // the panel's first frame after its exposure
        for (int i = 0; i < runs; ++i) {
            const bench::Opening a = openPanel(firstPanel.settled);
            closePanel();
            const bench::Opening b = openPlain(firstPlain.settled);
            closePlain();
            if (!a.ok() || !b.ok()) {
                std::fprintf(stderr, "bench_panel_open: a window did not appear\n");
                return finish(false);
            }
            // The plain window shows whole at its first frame.
            firstFrames.a.push_back(a.visible);
            firstFrames.b.push_back(b.whole);
            firstFrames.ratios.push_back(a.visible / b.whole);
            wholeFrames.a.push_back(a.whole);
            wholeFrames.b.push_back(b.whole);
            wholeFrames.ratios.push_back(a.whole / b.whole);
            afterMapping.push_back(a.visible - a.mapped);
        }
        bench::printAlternated("tray click to first frame on screen", "panel", "plain window", firstFrames, 1.0,
                               "ms");
        bench::printAlternated("tray click to the whole window on screen", "panel", "plain window", wholeFrames, 1.0,
                               "ms");
        bench::report("the panel's first frame on screen after its window was exposed", afterMapping);
        return finish(true);
    }

    return finish(bench::timeOpenings("bench_panel_open", "tray click to panel", runs, openPanel, closePanel));
}
