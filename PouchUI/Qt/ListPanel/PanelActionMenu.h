#pragma once
// The action menu that floats beside the selected item row: the item's
// title, then one entry per action with its symbol, title and key cap, the
// highlighted entry following the keyboard (never the pointer). It shows
// only while the model's menu is open on an item row that still names an
// item; its place comes from PanelPlacement, so in a scrolled list it stays
// beside the row and inside the panel.

#include <QWidget>

#include <optional>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelHooks.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"

namespace morvane {

class PanelActionMenu : public QWidget {
public:
    // Room around the menu for its shadow.
    static constexpr int shadowRoom = 24;

    explicit PanelActionMenu(const PanelModel& model, QWidget* parent = nullptr);

    void setHooks(PanelHooks hooks) { hooks_ = std::move(hooks); }
    // Places (or hides) the menu for the list's scroll offset.
    void sync(double scrollOffset);
    // The menu's own rectangle in the parent's coordinates; none while hidden.
    std::optional<QRectF> menuRect() const;
    // The height the entries take as drawn.
    static double drawnHeight(const std::vector<ActionItem>& actions);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    std::optional<std::size_t> entryAt(QPointF pos) const;

    const PanelModel& model_;
    PanelHooks hooks_;
    std::optional<PanelPlacement::MenuSpot> spot_;
};

}  // namespace morvane
