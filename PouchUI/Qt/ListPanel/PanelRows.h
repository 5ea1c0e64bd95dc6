#pragma once
// Painting of the list panel's rows: section headers, messages, item rows
// in each of their states (plain, hovered with its two buttons, selected
// with the Return cap, with a search match, pinned, with a fact, with
// increased contrast) and the two link rows. A row decides nothing: it
// draws what the model says. Sizes in points; rows are 360 wide.

#include <QRectF>
#include <QString>

#include <optional>
#include <string>

#include "PouchUI/Core/Design/Theme.h"
#include "PouchUI/Core/ListPanel/PanelModel.h"

class QPainter;

namespace morvane {

struct PanelRowLook {
    bool selected = false;
    bool hovered = false;
    bool increasedContrast = false;
};

// The look of a row as the model has it (hover is never drawn on the
// selected row; link rows never hover).
PanelRowLook panelRowLook(const PanelModel& model, const PanelRow& row, bool increasedContrast);

// Paints the row into `rect` (360 wide, the row's height).
void paintPanelRow(QPainter& painter, const QRectF& rect, const PanelRow& row, const PanelModel& model,
                   const PanelRowLook& look, const Palette& palette);

// A row's height: a message row's as its texts lay out (PanelLayout's
// messageHeight), every other row's PanelPlacement::rowHeight.
double panelRowHeight(const PanelRow& row);

// The two buttons of a hovered item row, in the row's coordinates.
QRectF panelRowCopyButton(const QRectF& rect);
QRectF panelRowMoreButton(const QRectF& rect);

// Where the query's match lies in a title: at the start when the title
// begins with it (ignoring case), else the first place anywhere; none when
// the trimmed query is empty or not found. Offsets in UTF-16 units.
struct TitleMatch {
    int start = 0;
    int length = 0;
    friend bool operator==(const TitleMatch&, const TitleMatch&) = default;
};
std::optional<TitleMatch> panelTitleMatch(const QString& title, const QString& query);

}  // namespace morvane
