/*
 * Passes the coordinator's calls on to the tray icon's controller and the controller's hooks back
 * to the coordinator. Beyond forwarding, it works out where the icon is: frame() gathers the facts
 * it can get, turns them y-up and leaves the choice among them to TrayAnchor. The controller
 * handed to the constructor must not be null, since it is dereferenced at once.
 */
#include "PouchUI/Qt/Surfaces/QtStatusSurface.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DisplayPlatform.h"
#include "PouchUI/Core/ListPanel/TrayAnchor.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Status/TrayActivation.h"

namespace morvane {

QtStatusSurface::QtStatusSurface(std::unique_ptr<StatusItemController> controller)
    : controller_(std::move(controller)) {
    // The controller calls these; each reads the hook the coordinator set
    // at the time of the call.
    StatusItemController& c = *controller_;
    // The lambdas hold a bare `this`, which is sound because this object owns the controller and
    // the hooks are inherited, so they outlive it. onTryAgain and trayInk are not wired here and
    // stay as the controller has them.
    c.onClick = [this] { onClick(); };
    c.onTuckIn = [this] { onTuckIn(); };
    c.onOpen = [this] { onOpen(); };
    c.onLock = [this] { onLock(); };
    c.onSettings = [this] { onSettings(); };
    c.onQuit = [this] { onQuit(); };
    c.onDrop = [this](Drop drop) { return onDrop(std::move(drop)); };
    c.language = [this] { return language(); };
    c.hotkey = [this] { return hotkey(); };
    c.hotkeyShown = [this] { return hotkeyShown(); };
}

QtStatusSurface::~QtStatusSurface() = default;

void QtStatusSurface::install() { controller_->install(); }
void QtStatusSurface::remove() { controller_->remove(); }
void QtStatusSurface::update(const PouchState& state, const std::vector<ItemHead>& items) {
    controller_->update(state, items);
}
void QtStatusSurface::copied(double seconds) { controller_->copied(seconds); }
void QtStatusSurface::playTucked() { controller_->playTucked(); }
void QtStatusSurface::showWarning(const std::string& title, const std::string& body) {
    controller_->showWarning(title, body);
}

std::optional<PanelRect> QtStatusSurface::frame() const {
    const QScreen* primary = QGuiApplication::primaryScreen();
    const double height = primary ? primary->geometry().height() : 0;
    // y-up: flipped about the primary screen's height.
    const auto yUp = [height](const QRect& r) {
        return PanelPlacement::flip(PanelRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())},
                                    height);
    };
    TrayAnchor::Facts facts;
    if (const auto icon = controller_->frame()) facts.icon = yUp(*icon);
    // None until TrayActivation::watch() has run and a host has sent a point other than the
    // origin. A point becomes a 1 by 1 rectangle, so it can be flipped and compared like an icon's
    // frame.
    if (const auto point = TrayActivation::last()) facts.activation = yUp(QRect(*point, QSize(1, 1)));
    if (!waylandSession(AgentEnvironment::current())) facts.pointer = yUp(QRect(QCursor::pos(), QSize(1, 1)));
    facts.screens = panelScreens();
    return TrayAnchor::choose(facts);
}

}  // namespace morvane
