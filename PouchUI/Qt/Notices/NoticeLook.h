#pragma once
// The notice look painted with Qt: the seal with its dashed ring and the
// rounded surface that glows from the seal, as paint functions and as two
// widgets that read the palette from their theme environment. The seal
// widget is as wide as the ring (size + 6), since a child widget cannot
// draw past its own edge.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <optional>
#include <string>
#include <string_view>

#include "PouchUI/Core/Notices/NoticeLook.h"

class QPainter;

namespace morvane {

void paintNoticeSeal(QPainter& painter, QPointF centre, std::string_view symbol, const NoticeSealPlan& plan);
void paintNoticeSurface(QPainter& painter, const QRectF& area, const NoticeSurfacePlan& plan);

class NoticeSealView : public QWidget {
public:
    NoticeSealView(std::string symbol, NoticeTone tone, double size, double iconSize, QWidget* parent = nullptr);
    void setAccess(const NoticeAccess& access);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    NoticeTone tone_;
    double size_, iconSize_;
    NoticeAccess access_;
};

// A widget whose background is the notice surface; its children sit on it.
class NoticeSurfaceView : public QWidget {
public:
    NoticeSurfaceView(NoticeTone tone, double radius, double sealX, std::optional<double> sealY,
                      std::optional<ThemeColor> fill, QWidget* parent = nullptr);
    void setAccess(const NoticeAccess& access);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    NoticeTone tone_;
    double radius_, sealX_;
    std::optional<double> sealY_;
    std::optional<ThemeColor> fill_;
    NoticeAccess access_;
};

}  // namespace morvane
