#pragma once
// A key-cap label beside a title: the key or combination in small
// semibold type on a little rounded plate. On an accent capsule (inside the
// primary button) the plate is a white wash with white text; elsewhere it
// is the surface colour with an edge and a bottom bar. The text is shown
// as given: callers pass Linux key names ("Ctrl+Shift+K").

#include <QString>
#include <QWidget>

class QPainter;

namespace morvane {

struct Palette;

// The cap's size for a text.
QSizeF keycapSize(const QString& text, bool onAccent);
// Paints the cap with its top-left corner at `origin`.
void paintKeycap(QPainter& painter, QPointF origin, const QString& text, bool onAccent, const Palette& palette);

class Keycap : public QWidget {
public:
    explicit Keycap(QString text, bool onAccent = false, QWidget* parent = nullptr);

    const QString& text() const { return text_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    bool onAccent_;
};

}  // namespace morvane
