#include "PouchUI/Qt/Design/TextLayout.h"

#include <QTextOption>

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

}  // namespace morvane
