// The panel's anchor at the tray icon; see PanelAnchor.h.

#include "PouchUI/Qt/ListPanel/PanelAnchor.h"

#include <QCursor>
#include <QRect>

#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"
#include "PouchUI/Qt/Status/StatusItemController.h"

namespace morvane {

std::function<std::optional<PanelRect>()> trayAnchor(const StatusItemController& status) {
    return [&status]() -> std::optional<PanelRect> {
        // The pointer only where the icon's place is unknown: asking for it
        // is a round trip to the X server.
        const std::optional<QRect> icon = status.frame();
        const QRect r = icon ? *icon : QRect(QCursor::pos(), QSize(1, 1));
        return PanelPlacement::flip(rectOf(r), primaryScreenHeight());
    };
}

}  // namespace morvane
