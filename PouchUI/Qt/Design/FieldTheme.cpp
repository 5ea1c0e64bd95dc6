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

void applyColors(QLineEdit& field) { ThemeScope::applyToolkitColors(&field, ThemeScope::of(&field).palette); }

class FieldThemer final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Show && event->type() != QEvent::Paint) return false;
        // A field being destroyed is no line field any more by then (its
        // hiding still comes here): it is left alone.
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (!field) return false;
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
