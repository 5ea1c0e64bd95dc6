#pragma once
// The search bar at the top of the panel: the magnifier, then the live
// search field when one is embedded, else the typed query with a caret, else
// the placeholder; the match count at the trailing end; a quiet focus ring
// always drawn around it. 344 × 36, with 3 points around it for the ring.

#include <QWidget>

#include "PouchUI/Core/ListPanel/PanelModel.h"

namespace morvane {

class PanelSearchBar : public QWidget {
public:
    // Room around the bar for the focus ring.
    static constexpr int ringRoom = 3;

    explicit PanelSearchBar(const PanelModel& model, QWidget* parent = nullptr);

    // Embeds the live field (owned by its window); null takes it out.
    void setField(QWidget* field);
    QWidget* field() const { return field_; }
    void sync();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QRectF barRect() const;
    double matchWidth() const;
    void placeField();

    const PanelModel& model_;
    QWidget* field_ = nullptr;
};

}  // namespace morvane
