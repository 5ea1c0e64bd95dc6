#pragma once
// Hosts a surface's content on its rounded background: a translucent,
// tinted fill (the glass of these desktops: a nearly opaque backing under
// the tint), or an opaque fill with a 1-px ring when the user asks for less
// transparency or more contrast, or when nothing composites the desktop (the
// window is then cut to the rounded shape). When
// that choice changes the host rebuilds itself: a new background and new
// content made by the owner's closure for the new look (any state inside
// the old content is gone). The container stays the same widget for the
// host's whole life, so an owner installs it once.

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <optional>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"

namespace morvane {

// Steps a field that outlives its host's content out of the old content,
// before the host builds the content again for new display options; a
// field that had the keyboard gets it back once the new content holds it.
void detachForRebuild(QWidget* field);

// The background a host draws behind its content.
class HostBackground : public QWidget {
public:
    HostBackground(SurfaceMode mode, QWidget* parent);
    ~HostBackground() override;
    SurfaceMode mode() const { return mode_; }
    double radius() const { return radius_; }
    QColor fill() const { return fill_; }
    // What glass paints under the tint; none when solid.
    std::optional<QColor> backing() const { return backing_; }
    std::optional<QColor> ring() const { return ring_; }
    // Corner radius and colours, resolved now for the appearance.
    void restyle(double radius, ColorScheme scheme);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void reshape();

    SurfaceMode mode_;
    double radius_ = 0;
    QColor fill_;
    std::optional<QColor> backing_;
    QPointer<QWidget> maskedWindow_;
    std::optional<QColor> ring_;
};

class GlassHost : public QObject {
public:
    // Builds the content for a look (`glass` or `solid`); the host owns
    // the widget it returns.
    using Content = std::function<QWidget*(SurfaceMode)>;
    // Reads the desktop's display options afresh.
    using Environment = std::function<DisplayEnvironment()>;

    // Builds at once and follows `DisplayOptionsNotifier::shared()`.
    GlassHost(double radius, Content content, Environment environment);
    ~GlassHost() override;

    QWidget* container() const { return container_; }
    SurfaceMode mode() const { return mode_; }
    double radius() const { return radius_; }
    // Re-applies the corners (and the colours) without rebuilding the content.
    void setRadius(double radius);
    // The current content widget, or none.
    QWidget* hostingView() const { return hosting_; }
    HostBackground* background() const { return background_; }

    // A new background and new content for the current display options.
    void rebuild();
    // The size the content wants; none without content.
    std::optional<QSize> contentSize() const;

private:
    void restyle();

    QPointer<QWidget> container_;
    SurfaceMode mode_ = SurfaceMode::glass;
    double radius_;
    Content make_;
    Environment environment_;
    ColorScheme scheme_ = ColorScheme::light;
    QPointer<QWidget> hosting_;
    QPointer<HostBackground> background_;
};

}  // namespace morvane
