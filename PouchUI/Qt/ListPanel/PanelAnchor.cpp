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
        const QRect r = status.frame().value_or(QRect(QCursor::pos(), QSize(1, 1)));
        return PanelPlacement::flip(rectOf(r), primaryScreenHeight());
    };
}

}  // namespace morvane
