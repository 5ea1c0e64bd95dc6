#pragma once
// A square check box that only shows a state: an accent square with a
// white check when on, an empty surface square with an edge when off. It
// takes no clicks; its accessible name is the caller's "ticked" or "not
// ticked" text for the surface's language.

#include <QString>
#include <QWidget>

#include <optional>

#include "PouchUI/Core/Design/Theme.h"

namespace morvane {

class Tick : public QWidget {
public:
    Tick(bool on, QString tickedText, QString notTickedText, QWidget* parent = nullptr);

    bool on() const { return on_; }
    void setOn(bool on);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool on_;
    QString ticked_, notTicked_;
};

// A half-point separator spanning the width, after `leading` empty points;
// `strong` takes the darker line colour.
class Hairline : public QWidget {
public:
    explicit Hairline(double leading = 0, bool strong = false, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    // The line within the widget.
    QRectF lineRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double leading_;
    bool strong_;
};

// A thin ring with a solid wedge from twelve o'clock showing a fraction;
// ring and wedge share one colour, the palette's ink2 unless given. Hidden
// from assistive technology.
class DrainRingView : public QWidget {
public:
    explicit DrainRingView(double fraction, double size = 11, QWidget* parent = nullptr);
    void setFraction(double fraction);
    void setColor(std::optional<ThemeColor> color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double fraction_;
    double size_;
    std::optional<ThemeColor> color_;
};

}  // namespace morvane
