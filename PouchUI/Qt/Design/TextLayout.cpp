/*
 * Lays out and measures wrapped text with QTextLayout. layoutText places the lines in a layout the
 * caller goes on to use, while fitsAtWordBoundaries runs a throwaway layout just to get a yes or
 * no. keepingNamesWhole prepares a string beforehand by adding invisible characters that steer
 * where lines may break. sizeLaidOut asks a widget, not a text, for its size.
 */
#include "PouchUI/Qt/Design/TextLayout.h"

#include <QLayout>
#include <QTextBoundaryFinder>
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
        // The limit shows only once the next line has been created. That line is asked for zero
        // columns and left out of y and lines, so the height covers the first maxLines.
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
    // Spacing goes between lines, not after the last: three lines of 20 with spacing 4 bring y to
    // 72 and the result to 68.
    return lines > 0 ? y - lineSpacing : 0;
}

QString keepingNamesWhole(const QString& text) {
    static const QChar joiner(0x2060), breakHere(0x200B);
    static const QString marks = QStringLiteral("/\\-_.~:@+=");
    QString out;
    out.reserve(text.size() + text.size() / 4);
    qsizetype i = 0;
    while (i < text.size()) {
        // Tested before isSpace, which is also true for a newline and would copy it unchanged.
        if (text.at(i) == QLatin1Char('\n')) {
            out += QChar(QChar::LineSeparator);
            ++i;
            continue;
        }
        if (text.at(i).isSpace()) {
            out += text.at(i++);
            continue;
        }
        // A word: everything up to the next space.
        qsizetype end = i;
        bool named = false;
        while (end < text.size() && !text.at(end).isSpace()) {
            // A mark between two other characters: "a-b", "~/A".
            if (marks.contains(text.at(end)) && end + 1 < text.size() && !text.at(end + 1).isSpace()) named = true;
            ++end;
        }
        const QString word = text.mid(i, end - i);
        // A mark that ends its word does not count, so "done." is copied as it is, while "a-b"
        // gets a joiner on each side of the hyphen.
        if (!named) {
            out += word;
        } else {
            // Joined between its characters as a person sees them, never
            // inside one (a letter and its accent, a surrogate pair).
            QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
            qsizetype from = 0;
            for (qsizetype to = graphemes.toNextBoundary(); to > 0; to = graphemes.toNextBoundary()) {
                out += QStringView(word).mid(from, to - from);
                // No joiner goes after the last character, next to one already there, or beside a
                // zero-width space, where the break must stay possible.
                if (to < word.size() && word.at(to) != joiner && word.at(to - 1) != joiner && word.at(to) != breakHere &&
                    word.at(to - 1) != breakHere)
                    out += joiner;
                from = to;
            }
        }
        i = end;
    }
    return out;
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
        // A word too wide for the line overflows under WordWrap, and its natural width gives it
        // away. Unlike in layoutText, a maxLines of 0 is no "unlimited": the first line already
        // fails.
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
