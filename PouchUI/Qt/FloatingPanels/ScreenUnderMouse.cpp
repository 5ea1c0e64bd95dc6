/*
 * Turns the toolkit's screens into plain frames, has the core rule pick an index from the
 * pointer's position, and maps that index back to a screen or its usable area.
 */
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>

#include <vector>

#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"

namespace morvane {

QScreen* screenUnderMouse() {
    const QList<QScreen*> screens = QGuiApplication::screens();
    std::vector<ScreenFrame> frames;
    std::optional<std::size_t> primary;
    for (qsizetype i = 0; i < screens.size(); ++i) {
        // The full geometry, not the available one, so a pointer over a desktop panel still counts
        // as on this screen.
        const QRect g = screens[i]->geometry();
        // One frame per screen, none skipped: the index found in frames is used on screens below.
        frames.push_back({double(g.x()), double(g.y()), double(g.width()), double(g.height())});
        if (screens[i] == QGuiApplication::primaryScreen()) primary = static_cast<std::size_t>(i);
    }
    const QPoint at = QCursor::pos();
    const auto index = screenIndexUnder(at.x(), at.y(), frames, primary);
    return index ? screens[static_cast<qsizetype>(*index)] : nullptr;
}

QRect screenFrameUnderMouse() {
    if (QScreen* screen = screenUnderMouse()) return screen->availableGeometry();
    return QRect(int(fallbackScreenFrame.x), int(fallbackScreenFrame.y), int(fallbackScreenFrame.width),
                 int(fallbackScreenFrame.height));
}

}  // namespace morvane
