#pragma once

#include <QTextLayout>

namespace morvane {

// Lays text out at a width, wrapping at word boundaries (anywhere in a word
// longer than the line), lines lineSpacing apart; with maxLines > 0 the
// text stops after that many lines. The height it takes.
double layoutText(QTextLayout& layout, double width, double lineSpacing, int maxLines = 0);

}  // namespace morvane
