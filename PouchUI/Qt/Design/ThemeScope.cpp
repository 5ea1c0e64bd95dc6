#include "PouchUI/Qt/Design/ThemeScope.h"

#include <QObject>
#include <QWidget>

namespace morvane::ThemeScope {
namespace {

// Carried as a direct child object of the widget that set it.
class Holder : public QObject {
public:
    explicit Holder(QObject* parent) : QObject(parent) { setObjectName(kName); }
    ThemeEnvironment environment;
    static constexpr const char* kName = "morvane-theme-environment";
};

Holder* holderOn(const QWidget* widget) {
    return widget->findChild<Holder*>(QString::fromLatin1(Holder::kName), Qt::FindDirectChildrenOnly);
}

}  // namespace

ThemeEnvironment of(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (const Holder* holder = holderOn(w)) return holder->environment;
    return ThemeEnvironment{};
}

void set(QWidget* widget, const ThemeEnvironment& environment) {
    Holder* holder = holderOn(widget);
    if (!holder) holder = new Holder(widget);
    holder->environment = environment;
    widget->update();
    for (QWidget* child : widget->findChildren<QWidget*>()) child->update();
}

void applyScheme(QWidget* widget, ColorScheme scheme) { set(widget, of(widget).withScheme(scheme)); }

}  // namespace morvane::ThemeScope
