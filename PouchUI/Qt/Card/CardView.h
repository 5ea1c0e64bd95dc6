#pragma once
// The face of the capture card: everything the card window shows, drawn
// from a CardModel and nothing else. The view keeps no state of its own:
// each change of the model rebuilds what it shows, and every click goes to
// a hook of CardHooks, which the card controller fills in and a picture
// leaves at its do-nothing defaults. The view never changes the model.
//
// The capsule (empty, dragging, typing) shows the header line only; a
// loaded card adds its rows (property rows, the .env table, the band) and
// the footer. The view is always 560 points wide and exactly as high as
// the model's height, measured with the band's own line metric
// (bandMeasurer), which the view gives the model.

#include <QPointer>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/Card/CardModel.h"
#include "PouchUI/Core/Design/ThemeEnvironment.h"

class QPainter;

namespace morvane {

struct CardHooks {
    std::function<void()> primary = [] {};
    std::function<void()> secondary = [] {};
    std::function<void(Category)> category = [](Category) {};
    std::function<void(int)> choice = [](int) {};
    std::function<void(ItemKind)> kind = [](ItemKind) {};
    std::function<void(EnvMode)> envMode = [](EnvMode) {};
    std::function<void(int)> tickRow = [](int) {};
    std::function<void()> toggleTyping = [] {};
    // The controller's text fields, shown in place of their fallbacks. The
    // view hosts them while it shows them and hands them back (without a
    // parent) when it goes; it never deletes them.
    QPointer<QWidget> valueField;
    QPointer<QWidget> nameField;
    QPointer<QWidget> p12Field;
};

// Measures band text as the band draws it: the 12.5-point interface font,
// lines 1.08 times the font's line spacing, wrapped at the given width.
TextMeasurer bandMeasurer();
// The band's text lines for a width, with the line height they stand on.
struct BandLines {
    std::vector<std::pair<int, int>> lines;  // start and length in the text, UTF-16 units
    double lineHeight = 0;
    double height() const { return lineHeight * static_cast<double>(lines.size()); }
};
BandLines bandLines(const QString& text, double width);

class CardView : public QWidget {
public:
    CardView(CardModel& model, CardHooks hooks = {}, QWidget* parent = nullptr);
    ~CardView() override;

    // Redraws from the model and the theme environment now in force
    // (done on every model change; call after setting the environment).
    void rebuild();

    const CardModel& model() const { return model_; }
    // The corner radius of the card's shape as now drawn.
    double radius() const { return radius_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    using Paint = std::function<void(QPainter&)>;
    struct Row {
        CardRow row;
        double y = 0;
        double height = 0;
    };

    void header(const ThemeEnvironment& env);
    void rowsRegion(const ThemeEnvironment& env, double top);
    void propertyRow(const ThemeEnvironment& env, const CardRow& row, double y);
    void kindRow(const ThemeEnvironment& env, double y);
    void table(const ThemeEnvironment& env, const std::vector<int>& indices, double y);
    void band(const ThemeEnvironment& env, double y);
    void footer(const ThemeEnvironment& env, double y);
    void dragOverlay(const ThemeEnvironment& env);
    void host(QWidget* field, const QRectF& area);
    template <class W>
    W* own(W* widget) {
        owned_.emplace_back(widget);
        return widget;
    }

    CardModel& model_;
    CardHooks hooks_;
    std::size_t observer_ = 0;
    bool pending_ = false;
    double radius_ = CardLayout::capsuleRadius;
    ThemeEnvironment built_;
    std::vector<Paint> paints_;
    std::vector<QPointer<QWidget>> owned_;
};

}  // namespace morvane
