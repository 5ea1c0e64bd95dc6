#pragma once
// The tray strip pictured in snapshot scenes of the status item: a 26-point
// band with the network symbol, the status glyph (highlighted when the item
// is open, with an orange dot when it needs attention) and a fixed sample
// clock in the strip's language.

#include <QWidget>

#include <functional>

class QPainter;

namespace morvane {

class MenuBarStrip : public QWidget {
public:
    // Draws the status glyph in a 20 × 16 box in the given colour (the
    // glyph is a one-colour picture that takes the strip's foreground).
    using GlyphPainter = std::function<void(QPainter&, const QRectF&, const QColor&)>;

    explicit MenuBarStrip(bool attention = false, bool open = true, QWidget* parent = nullptr);

    void setGlyphPainter(GlyphPainter painter);

    QSize sizeHint() const override;

    // Where the glyph's highlight sits, for probes.
    QRectF glyphBox() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double clockWidth() const;
    bool attention_;
    bool open_;
    GlyphPainter glyph_;
};

// The closed pouch in one colour (the body faint, the flap full), the
// default status glyph.
void paintPouchSilhouette(QPainter& painter, const QRectF& box, const QColor& color);

}  // namespace morvane
