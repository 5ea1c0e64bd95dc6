#include "PouchUI/Qt/FloatingPanels/GlassHost.h"

#include <QApplication>
#include <QPainter>
#include <QResizeEvent>
#include <QTimer>

#include <cmath>

#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/TextLayout.h"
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
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
        QWidget::resizeEvent(event);
    }
};

}  // namespace

HostBackground::HostBackground(SurfaceMode mode, QWidget* parent) : QWidget(parent), mode_(mode) {
    setAttribute(Qt::WA_TranslucentBackground, true);
}

HostBackground::~HostBackground() {
    if (maskedWindow_) maskedWindow_->clearMask();
}

void HostBackground::restyle(double radius, ColorScheme scheme) {
    radius_ = radius;
    if (mode_ == SurfaceMode::solid) {
        fill_ = toQColor(NativeColors::solidGround.resolve(scheme));
        ring_ = toQColor(NativeColors::ring.resolve(scheme));
        backing_.reset();
    } else {
        fill_ = toQColor(NativeColors::glassTint.resolve(scheme));
        backing_ = toQColor(glassBacking(scheme));
        ring_.reset();
    }
    reshape();
    update();
}

void HostBackground::reshape() {
    // The content is clipped to the rounded shape, as the platform's
    // rounded views do.
    const bool rounded = radius_ > 0 && !size().isEmpty();
    const QRegion shape = rounded ? squircleRegion(QRectF(rect()), radius_) : QRegion(rect());
    if (rounded)
        setMask(shape);
    else
        clearMask();
    // A solid window is what shows where nothing composites the desktop:
    // there the window itself is cut to the shape, or its corners would
    // show black. A glass window keeps its soft, translucent corners.
    QWidget* top = window();
    if (maskedWindow_ && maskedWindow_ != top) {
        maskedWindow_->clearMask();
        maskedWindow_ = nullptr;
    }
    if (top == this || !top->isWindow()) return;
    if (mode_ == SurfaceMode::solid && rounded) {
        top->setMask(shape.translated(mapTo(top, QPoint(0, 0))));
        maskedWindow_ = top;
    } else if (maskedWindow_ == top) {
        top->clearMask();
        maskedWindow_ = nullptr;
    }
}

void HostBackground::resizeEvent(QResizeEvent* event) {
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
    reshape();
    QWidget::resizeEvent(event);
}

void HostBackground::moveEvent(QMoveEvent* event) {
    reshape();
    QWidget::moveEvent(event);
}

void HostBackground::showEvent(QShowEvent* event) {
    reshape();  // the window it now shows in may be new
    QWidget::showEvent(event);
}

void HostBackground::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    const QRectF shape(rect());
    const QPainterPath path = squirclePath(shape, radius_);
    // Nothing blurs the desktop behind an X11 window: the glass is a nearly
    // opaque backing under the tint, so text stays readable over anything.
    if (backing_) painter.fillPath(path, *backing_);
    // A window cut to the shape shows every pixel inside the cut as
    // painted, with no blending: the fill goes under the rounded edge too,
    // or the edge's soft pixels show black.
    if (maskedWindow_) painter.fillRect(rect(), fill_);
    painter.fillPath(path, fill_);
    if (ring_) strokeInside(painter, shape, radius_, *ring_, 1);
}

void detachForRebuild(QWidget* field) {
    if (!field) return;
    const bool typing = field->hasFocus();
    field->setParent(nullptr);
    if (!typing) return;
    // The host rebuilds in the same notice, after this: the field is in
    // the new content when the queue comes round.
    QTimer::singleShot(0, field, [field] {
        if (field->isVisible()) field->setFocus(Qt::OtherFocusReason);
    });
}

GlassHost::GlassHost(double radius, Content content, Environment environment)
    : container_(new FillView), radius_(radius), make_(std::move(content)), environment_(std::move(environment)) {
    rebuild();
    // The handler runs on the main thread; the connection ends with the host.
    connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, this, [this] { rebuild(); });
}

GlassHost::~GlassHost() { delete container_.data(); }

void GlassHost::rebuild() {
    const DisplayEnvironment env = environment_ ? environment_() : DisplayEnvironment{};
    mode_ = hostSurfaceMode(env);
    scheme_ = env.appearance;
    // A field that outlives the content (its owner hands it to the new
    // content) keeps the keyboard it had, as the host may rebuild while a
    // person types.
    QPointer<QWidget> focused = QApplication::focusWidget();
    if (focused && !container_->isAncestorOf(focused)) focused = nullptr;
    delete background_.data();
    delete hosting_.data();

    auto* background = new HostBackground(mode_, container_);
    background->setGeometry(container_->rect());
    ThemeEnvironment theme = ThemeScope::of(container_).withScheme(scheme_);
    theme.surfaceMode = mode_;
    ThemeScope::set(background, theme);
    QWidget* hosting = make_ ? make_(mode_) : nullptr;
    if (hosting) {
        hosting->setParent(background);
        hosting->setGeometry(background->rect());
        hosting->show();
    }
    background_ = background;
    hosting_ = hosting;
    background->show();
    restyle();
    if (focused && container_->isAncestorOf(focused) && focused->isVisibleTo(container_->window()))
        focused->setFocus(Qt::OtherFocusReason);
}

void GlassHost::setRadius(double radius) {
    radius_ = radius;
    restyle();
}

void GlassHost::restyle() {
    if (background_) background_->restyle(radius_, scheme_);
}

std::optional<QSize> GlassHost::contentSize() const {
    if (!hosting_) return std::nullopt;
    return sizeLaidOut(hosting_);
}

}  // namespace morvane
