/*
 * Hangs a theme environment on a widget as a named child object and finds it again by walking up
 * the parents. Painting code asks `of` for the environment each time instead of keeping a copy, so
 * `set` has just to store the new value, recolour the toolkit's palette and schedule repaints.
 * `applyScheme` is a read through `of` followed by a `set`.
 */
#include "PouchUI/Qt/Design/ThemeScope.h"

#include <QObject>
#include <QPalette>
#include <QWidget>

#include "PouchUI/Qt/Design/ThemeQt.h"

namespace morvane::ThemeScope {
namespace {

// Carried as a direct child object of the widget that set it.
class Holder : public QObject {
public:
    // The class has no meta-object of its own, so the object name is what tells it from other
    // QObject children in `findChild`.
    explicit Holder(QObject* parent) : QObject(parent) { setObjectName(kName); }
    ThemeEnvironment environment;
    static constexpr const char* kName = "morvane-theme-environment";
};

Holder* holderOn(const QWidget* widget) {
    // A recursive search would take a descendant's environment for this widget's own.
    return widget->findChild<Holder*>(QString::fromLatin1(Holder::kName), Qt::FindDirectChildrenOnly);
}

}  // namespace

void applyToolkitColors(QWidget* widget, const Palette& p) {
    QPalette pal = widget->palette();
    const QColor ink = toQColor(p.ink), muted = toQColor(p.muted), accent = toQColor(p.accent);
    const QColor onAccent = toQColor(p.solidGround);
    if (pal.color(QPalette::Text) == ink && pal.color(QPalette::Highlight) == accent &&
        pal.color(QPalette::HighlightedText) == onAccent && pal.color(QPalette::PlaceholderText) == muted)
        return;
    // Qt picks the group by window focus and enabled state; setting all three keeps the colours
    // steady across those changes.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Text, ink);
        pal.setColor(group, QPalette::WindowText, ink);
        pal.setColor(group, QPalette::PlaceholderText, muted);
        pal.setColor(group, QPalette::Highlight, accent);
        pal.setColor(group, QPalette::HighlightedText, onAccent);
    }
    widget->setPalette(pal);
}

ThemeEnvironment of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (const Holder* holder = holderOn(w)) return holder->environment;
    return ThemeEnvironment{};
}

void set(QWidget* widget, const ThemeEnvironment& environment) {
    Holder* holder = holderOn(widget);
    if (!holder) holder = new Holder(widget);
    holder->environment = environment;
    applyToolkitColors(widget, environment.palette);
    widget->update();
    for (QWidget* child : widget->findChildren<QWidget*>()) child->update();
}

// The environment in force may be an ancestor's; its copy is stored on this widget, and from then
// on hides the ancestor's.
void applyScheme(QWidget* widget, ColorScheme scheme) { set(widget, of(widget).withScheme(scheme)); }

}  // namespace morvane::ThemeScope
