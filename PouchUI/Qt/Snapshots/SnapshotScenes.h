#pragma once
// Draws the planned snapshot shots: each scene is built afresh on the desk
// backdrop, with the shot's theme environment (scheme, language, surface
// mode, the snapshot flag) set on the scene before its view is made, and is
// rendered offscreen at scale 2 to PNG bytes. Needs a QApplication.

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "PouchUI/Core/Snapshots/SnapshotList.h"

namespace morvane::Snapshots {

struct Insets {
    double top = 0, leading = 0, bottom = 0, trailing = 0;
};

// Builds the scene's view under `parent` (whose environment is already set).
using MakeView = std::function<QWidget*(QWidget* parent)>;

// One scene: the view with the insets around it, on the desk when `desk`,
// rendered in the options' look. Nothing when no image came out.
std::optional<std::string> png(const MakeView& make, const Options& options, Insets pad, bool desk);

// Draws one planned shot; nothing for a shot without a view to draw it.
std::optional<std::string> renderShot(const Planned& shot);

// The tray glyphs side by side as tiles with their names under them, on a
// rounded float-coloured ground.
class GlyphSheet : public QWidget {
public:
    explicit GlyphSheet(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace morvane::Snapshots
