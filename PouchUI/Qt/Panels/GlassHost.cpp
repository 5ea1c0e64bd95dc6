/*
 * Hosts content on a rounded background, in a container widget that a window can hold on to. Each
 * rebuild reads the display environment, derives the surface mode and the scheme, and replaces the
 * background and the content inside the container; a change signalled by the shared notifier
 * starts the same path again. Sizes flow inwards: the container stretches the background and the
 * background stretches the content.
 */
#include "PouchUI/Qt/Panels/GlassHost.h"

#include <QPainter>
#include <QResizeEvent>

#include <cmath>

#include "PouchUI/Core/Panels/FloatingPanelRules.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// Keeps its one child the size of itself.
class FillView : public QWidget {
public:
    explicit FillView(QWidget* parent = nullptr) : QWidget(parent) {
        setAttribute(Qt::WA_TranslucentBackground, true);
        setAutoFillBackground(false);
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        // Direct children only: a deeper search would stretch the content's inner widgets as well.
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
        QWidget::resizeEvent(event);
    }
};

}  // namespace

// Made at first use and never deleted, so it is still valid for hosts that go away while the
// program exits.
DisplayOptionsNotifier& DisplayOptionsNotifier::shared() {
    static DisplayOptionsNotifier* notifier = new DisplayOptionsNotifier;
    return *notifier;
}

HostBackground::HostBackground(SurfaceMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    setAttribute(Qt::WA_TranslucentBackground, true);
}

// Solid surfaces get an opaque ground and a ring; the other mode gets a tint and no ring.
void HostBackground::restyle(double radius, ColorScheme scheme) {
    radius_ = radius;
    if (mode_ == SurfaceMode::solid) {
        fill_ = toQColor(NativeColors::solidGround.resolve(scheme));
        ring_ = toQColor(NativeColors::ring.resolve(scheme));
    } else {
        fill_ = toQColor(NativeColors::glassTint.resolve(scheme));
        ring_.reset();
    }
    // The content is clipped to the rounded shape, as the platform's
    // rounded views do.
    if (radius_ > 0 && !size().isEmpty())
        setMask(QRegion(squirclePath(QRectF(rect()), radius_).toFillPolygon().toPolygon()));
    else
        clearMask();
    update();
}

void HostBackground::resizeEvent(QResizeEvent* event) {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    // The mask is cut for one size, so each resize needs a new one. With a radius of 0 there is
    // none to renew.
    if (radius_ > 0 && !size().isEmpty())
        setMask(QRegion(squirclePath(QRectF(rect()), radius_).toFillPolygon().toPolygon()));
    QWidget::resizeEvent(event);
}

void HostBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF shape(rect());
    painter.fillPath(squirclePath(shape, radius_), fill_);
    if (ring_) strokeInside(painter, shape, radius_, *ring_, 1);
}

GlassHost::GlassHost(double radius, Content content, Environment environment)
    : container_(new FillView), radius_(radius), make_(std::move(content)), environment_(std::move(environment)) {
    rebuild();
    // The handler runs on the main thread; the connection ends with the host.
    connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, this, [this] { rebuild(); });
}

// The container may already have gone with its parent; the guarded pointer is then null and the
// delete does nothing.
GlassHost::~GlassHost() { delete container_.data(); }

void GlassHost::rebuild() {
    const DisplayEnvironment env = environment_ ? environment_() : DisplayEnvironment{};
    mode_ = hostSurfaceMode(env);
    scheme_ = env.appearance;
    // The content is a child of the background and goes with it, which leaves the second delete
    // nothing to do in the usual case.
    delete background_.data();
    delete hosting_.data();

    auto* background = new HostBackground(mode_, container_);
    background->setGeometry(container_->rect());
    // The theme starts from what the container inherits, then takes this host's scheme and mode.
    // It is set before the content is attached, so the content finds it from its first paint.
    ThemeEnvironment theme = ThemeScope::of(container_).withScheme(scheme_);
    theme.surfaceMode = mode_;
    ThemeScope::set(background, theme);
    QWidget* hosting = make_ ? make_(mode_) : nullptr;
    if (hosting) {
        hosting->setParent(background);
        hosting->setGeometry(background->rect());
        // Giving a widget a new parent hides it, so it must be shown again.
        hosting->show();
    }
    background_ = background;
    hosting_ = hosting;
    // A child added to a window already on screen stays hidden until it is shown.
    background->show();
    restyle();
}

// Changes the shape alone; the content is not rebuilt and keeps its state.
void GlassHost::setRadius(double radius) {
    radius_ = radius;
    restyle();
}

void GlassHost::restyle() {
    if (background_) background_->restyle(radius_, scheme_);
}

// This is the size the content asks for, not the one it has now, and none when the factory made
// nothing.
std::optional<QSize> GlassHost::contentSize() const {
    if (!hosting_) return std::nullopt;
    return hosting_->sizeHint();
}

}  // namespace morvane
