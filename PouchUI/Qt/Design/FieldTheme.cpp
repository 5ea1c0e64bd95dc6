#include "PouchUI/Qt/Design/FieldTheme.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPainter>
#include <QStyle>

#include <algorithm>

#include "PouchUI/Qt/Design/ThemeQt.h"
#include "PouchUI/Qt/Design/ThemeScope.h"

namespace morvane {
namespace {

// The toolkit's caret rectangle keeps 5 pixels of room before the caret.
constexpr int kRoomBefore = 5;

void applyColors(QLineEdit& field) {
    const Palette p = ThemeScope::of(&field).palette;
    const QColor ink = toQColor(p.ink), muted = toQColor(p.muted), accent = toQColor(p.accent);
    const QColor onAccent = toQColor(p.solidGround);
    QPalette pal = field.palette();
    if (pal.color(QPalette::Text) == ink && pal.color(QPalette::PlaceholderText) == muted &&
        pal.color(QPalette::Highlight) == accent && pal.color(QPalette::HighlightedText) == onAccent)
        return;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, ink);
        pal.setColor(group, QPalette::PlaceholderText, muted);
        pal.setColor(group, QPalette::Highlight, accent);
        pal.setColor(group, QPalette::HighlightedText, onAccent);
    }
    field.setPalette(pal);
}

class FieldThemer final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        auto* field = static_cast<QLineEdit*>(watched);
        if (event->type() == QEvent::Show) applyColors(*field);
        if (event->type() != QEvent::Paint) return false;
        // The field paints first, then the bar goes over its caret.
        field->removeEventFilter(this);
        QCoreApplication::sendEvent(field, event);
        field->installEventFilter(this);
        if (!field->hasFocus() || !field->isActiveWindow() || field->isReadOnly()) return true;
        const QRect caret = field->inputMethodQuery(Qt::ImCursorRectangle).toRect();
        if (caret.height() <= 0) return true;
        QPainter painter(field);
        const int width = std::max(2, field->style()->pixelMetric(QStyle::PM_TextCursorWidth, nullptr, field));
        painter.fillRect(QRect(caret.x() + kRoomBefore, caret.y(), width, caret.height()),
                         toQColor(ThemeScope::of(field).palette.accent));
        return true;
    }
};

}  // namespace

void themeField(QLineEdit& field) {
    applyColors(field);
    field.installEventFilter(new FieldThemer(&field));
}

}  // namespace morvane
