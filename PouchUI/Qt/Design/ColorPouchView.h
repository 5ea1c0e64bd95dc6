#pragma once
// The pouch in colour at any size: a white body, the purple flap lifted by
// a given amount and, optionally, a card dropping into it. The painter
// replays the plan the core makes for the lift (ColorPouchPlan).

#include <QWidget>

#include <optional>

#include "PouchUI/Core/Design/ColorPouchPlan.h"

class QPainter;

namespace morvane {

// Draws the pouch into `square` (its side is the drawing's size).
void paintColorPouch(QPainter& painter, const QRectF& square, const ColorPouchPlan& plan);

class ColorPouchView : public QWidget {
public:
    ColorPouchView(double lift, double size, std::optional<double> drop = std::nullopt, QWidget* parent = nullptr);

    double lift() const { return lift_; }
    std::optional<double> drop() const { return drop_; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double lift_;
    double size_;
    std::optional<double> drop_;
};

}  // namespace morvane
