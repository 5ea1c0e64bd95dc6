#pragma once
// The floating surface every panel, card, toast and sheet sits on: a
// squircle with the background its surface mode asks for (nothing over
// glass, an opaque fill with an inner edge when solid, the full drawing
// with rim light and two shadows in a picture). The widget keeps room
// around the shape for the shadows when it draws them, and lays its
// content out inside the shape.

#include <QMargins>
#include <QWidget>

#include "PouchUI/Core/Design/FloatingSurfacePlan.h"

namespace morvane {

// Paints the layers for a shape with that corner radius.
void paintFloatingSurface(QPainter& painter, const QRectF& shape, double radius, const SurfaceLayers& layers);

class FloatingSurface : public QWidget {
public:
    explicit FloatingSurface(double radius, QWidget* parent = nullptr);

    double radius() const { return radius_; }
    // The shape within the widget: the widget less the shadows' room.
    QRectF shapeRect() const;
    // The room kept around the shape in the current surface mode.
    QMargins shadowRoom() const;
    // Takes the room from the environment now in force; called when the
    // widget is polished or gains the environment, and before painting.
    void refreshRoom();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    double radius_;
    QMargins room_;
};

// The desk behind snapshot scenes: the palette's desk colour with its three
// soft blooms, filling the widget.
class DeskBackdrop : public QWidget {
public:
    explicit DeskBackdrop(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

void paintDeskBackdrop(QPainter& painter, const QRectF& area, const DeskColors& desk);

}  // namespace morvane
