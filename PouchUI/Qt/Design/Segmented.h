#pragma once
// Two capsule choosers. `Segmented` picks one of a few short texts;
// `CategoryStrip` picks a category (or "all") from a row of pills, each an
// icon that widens into icon and name when chosen. Neither keeps a choice:
// a click reports the index or item (also for the entry already chosen),
// the caller stores it and sets it back. Both keep room around their track
// for the focus ring and the strip's number badges.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Design/StripLayout.h"

namespace morvane {

class Segmented : public QWidget {
public:
    Segmented(QStringList options, int selected, QWidget* parent = nullptr);

    void setSelected(int selected);
    void setFocused(bool focused);
    void setOnSelect(std::function<void(int)> onSelect);
    QSize sizeHint() const override;
    // Each segment's capsule, in widget points.
    std::vector<QRectF> segmentRects() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    QStringList options_;
    int selected_;
    bool focused_ = false;
    std::function<void(int)> onSelect_;
};

class CategoryStrip : public QWidget {
public:
    CategoryStrip(std::vector<StripItem> items, std::string selected, QWidget* parent = nullptr);

    void setSelected(std::string selected);
    void setShowNumbers(bool show);
    void setSegment(double segment);
    void setGap(double gap);
    void setFocused(bool focused);
    void setFill(bool fill);
    void setIncreasedContrast(bool on);
    void setOnSelect(std::function<void(const StripItem&)> onSelect);
    // The words for a pill's tooltip ("Dev tools · Ctrl+2") and for what a
    // screen reader says of it; none leaves the pill without one.
    void setTexts(std::function<QString(const StripItem&)> tooltip,
                  std::function<QString(const StripItem&)> accessibleName);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The track (the capsule behind the pills) and each pill, in widget
    // points, as laid out at the current width.
    QRectF trackRect() const;
    std::vector<QRectF> pillRects() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

private:
    std::vector<ControlSize> idealSizes() const;
    double naturalTrackWidth() const;
    int pillAt(QPointF pos) const;

    std::vector<StripItem> items_;
    std::string selected_;
    bool showNumbers_ = false;
    double segment_ = Strip::defaultSegment;
    double gap_ = Strip::defaultGap;
    bool focused_ = false;
    bool fill_ = false;
    bool contrast_ = false;
    std::function<void(const StripItem&)> onSelect_;
    std::function<QString(const StripItem&)> tooltip_;
    std::function<QString(const StripItem&)> accessibleName_;
};

}  // namespace morvane
