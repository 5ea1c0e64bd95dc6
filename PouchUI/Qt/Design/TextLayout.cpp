#include "PouchUI/Qt/Design/TextLayout.h"

#include <QLayout>
#include <QTextOption>
#include <QWidget>

#include <algorithm>

namespace morvane {

double layoutText(QTextLayout& layout, double width, double lineSpacing, int maxLines) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    int lines = 0;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        if (maxLines > 0 && lines == maxLines) {
            line.setNumColumns(0);
            line.setPosition(QPointF(0, y));
            break;
        }
        line.setLineWidth(std::max(1.0, width));
        line.setPosition(QPointF(0, y));
        y += line.height() + lineSpacing;
        ++lines;
    }
    layout.endLayout();
    return lines > 0 ? y - lineSpacing : 0;
}

bool fitsAtWordBoundaries(const QString& text, const QFont& font, double width, int maxLines) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int lines = 0;
    bool fits = true;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(std::max(1.0, width));
        if (++lines > maxLines || line.naturalTextWidth() > width) fits = false;
    }
    layout.endLayout();
    return fits;
}

QSize sizeLaidOut(QWidget* widget) {
    if (widget->layout()) widget->layout()->activate();
    QSize size = widget->sizeHint();
    if (widget->hasHeightForWidth()) size.setHeight(widget->heightForWidth(size.width()));
    return size;
}

}  // namespace morvane
