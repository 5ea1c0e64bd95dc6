#include "MorvaneAgent/QtSurfaces.h"

#include <memory>

#include "MorvaneAgent/CoordinatedSurfaces.h"
#include "PouchCore/Ports/Pasteboard.h"
#include "PouchCore/Ports/PreferredLanguages.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "PouchUI/Core/Status/TrayLook.h"
#include "PouchUI/Qt/Capture/DropView.h"
#include "PouchUI/Qt/Card/QtCardWindow.h"
#include "PouchUI/Qt/Host/QtFileChooser.h"
#include "PouchUI/Qt/Host/QtPreviewWindow.h"
#include "PouchUI/Qt/Notices/QtAnnouncer.h"
#include "PouchUI/Qt/Notices/QtNoticeWindow.h"
#include "PouchUI/Qt/Desktop/CompositorWatch.h"
#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"
#include "PouchUI/Qt/Status/StatusItemController.h"
#include "PouchUI/Qt/Status/TrayColors.h"
#include "PouchUI/Qt/Surfaces/QtStatusSurface.h"

#include <QApplication>
#include <QWidget>

namespace morvane {

// The desktop's display options, read on first use (not while the agent
// starts: the portal may take its time to answer) and kept until the desktop
// says one changed; whether a compositor runs is asked each time (the watch
// keeps it up to date, and a change rebuilds every glass host).
std::function<DisplayEnvironment()> cachedDisplay() {
    return [] {
        DisplayEnvironment env = DesktopDisplayOptions::shared().current();
        env.compositing = CompositorWatch::shared().compositing();
        return env;
    };
}

namespace {

// The tray icon is drawn for the tray it sits in: what the tray asks of
// its icons, else its ground on the screen (an X11 tray), else the
// session; outlined where nothing tells. The desktop's look is not the
// tray's, so it decides nothing; the icon is looked at again at each
// reading of the desktop's options (a new theme may repaint the tray).
void drawForTheTraysLook(StatusItemController& controller) {
    controller.trayInk = [](std::optional<QRect> icon) {
        TrayFacts facts;
        facts.foreground = x11TrayForeground();
        if (icon) facts.ground = x11TrayGround(*icon);
        facts.gnome = HotkeySession::of(AgentEnvironment::current()).gnome;
        return trayInk(facts);
    };
    QObject::connect(&DesktopDisplayOptions::shared(), &DesktopDisplayOptions::freshReading, &controller,
                     [&controller] { controller.refreshLook(); });
}

}  // namespace

SurfacesParts qtSurfacesParts(const Built& built, QtMainExecutor& main, PouchScheduler& scheduler) {
    const auto display = cachedDisplay();
    SurfacesParts parts;
    parts.main = &main;
    parts.scheduler = &scheduler;
    parts.now = [] { return systemNow(); };
    parts.preferredLanguages = [] { return morvane::preferredLanguages(); };
    // The countdown ends as soon as the clipboard changes: another program
    // copied, or the value was cleared (on time, or by a lock).
    StatusItemModel::Environment statusClock;
    statusClock.changeCount = [] { return static_cast<std::uint64_t>(Pasteboard::general()->changeCount()); };
    auto status = std::make_unique<StatusItemController>(std::move(statusClock));
    drawForTheTraysLook(*status);
    parts.status = std::make_unique<QtStatusSurface>(std::move(status));
    parts.proposer = built.proposer;
    // The clipboard the card pastes from and clears: the session's, which
    // the process keeps as its general pasteboard.
    parts.cardPorts = liveCardPorts(scheduler, *Pasteboard::general(), display);
    parts.cardWindow = [display](CardController& controller) -> std::unique_ptr<CardWindow> {
        return std::make_unique<QtCardWindow>(controller, controller.model(), display);
    };
    parts.panelWindow = [display](PanelController& controller) -> std::unique_ptr<PanelWindow> {
        return std::make_unique<QtPanelWindow>(controller, controller.model(), display);
    };
    parts.sheetWindow = [display] { return std::make_shared<QtSheetPanel>(display); };
    parts.noticeWindow = [display] { return std::make_shared<QtNoticeWindow>(display); };
    parts.announcer = std::make_shared<QtAnnouncer>();
    parts.chooser = std::make_shared<QtFileChooser>();
    parts.previewWindow = std::make_shared<QtPreviewWindow>(display);
    parts.previewBase = FilePreviews::previewBase().value_or(std::filesystem::temp_directory_path());
    parts.activate = [] {
        // The agent has no window of its own to raise; the dialog that
        // follows takes the focus itself.
    };
    return parts;
}

std::shared_ptr<AgentSurfaces> makeQtSurfaces(const Built& built, QtMainExecutor& main, PouchScheduler& scheduler) {
    SurfacesParts parts = qtSurfacesParts(built, main, scheduler);
    auto noticeWindows = parts.noticeWindow;
    auto surfaces = std::make_shared<CoordinatedSurfaces>(Surfaces::make(built.service, std::move(parts)));
    surfaces->noticeWindows = std::move(noticeWindows);
    return surfaces;
}

QtClosedStatusItem::QtClosedStatusItem() : controller_(std::make_unique<StatusItemController>()) {
    drawForTheTraysLook(*controller_);
    controller_->language = [this] { return language(); };
    controller_->onTryAgain = [this] { onTryAgain(); };
    controller_->onOpen = [this] { onOpen(); };
    controller_->onQuit = [this] { onQuit(); };
}

QtClosedStatusItem::~QtClosedStatusItem() = default;

void QtClosedStatusItem::install() { controller_->install(); }
void QtClosedStatusItem::showProblem(const std::string& text) { controller_->showProblem(text); }
void QtClosedStatusItem::clearProblem() { controller_->clearProblem(); }
void QtClosedStatusItem::remove() { controller_->remove(); }
void QtClosedStatusItem::showWarning(const std::string& title, const std::string& body) {
    controller_->showWarning(title, body);
}

}  // namespace morvane
