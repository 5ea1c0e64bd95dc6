#include "PouchUI/Qt/Status/TrayActivation.h"

#include <QDBusMessage>
#include <QVariant>

#include <mutex>

// QtDBus calls each hook with every method call the process receives, on the
// main thread and before the call is handled. Exported by QtDBus since its
// first version, not declared in its public headers: the build checks that
// this declaration still links (PouchUI/Qt/CMakeLists.txt). No public
// interface sees calls to the object Qt's tray icon registers.
void qDBusAddSpyHook(void (*hook)(const QDBusMessage&));

namespace morvane::TrayActivation {

namespace {

std::mutex mutex;
std::optional<QPoint> point;

void spy(const QDBusMessage& message) {
    if (message.interface() != QLatin1String("org.kde.StatusNotifierItem")) return;
    const QString member = message.member();
    if (member != QLatin1String("Activate") && member != QLatin1String("SecondaryActivate") &&
        member != QLatin1String("ContextMenu"))
        return;
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() != 2 || arguments[0].metaType().id() != QMetaType::Int ||
        arguments[1].metaType().id() != QMetaType::Int)
        return;
    const QPoint at(arguments[0].toInt(), arguments[1].toInt());
    // Hosts that do not know the place send the origin.
    if (at.isNull()) return;
    std::lock_guard lock(mutex);
    point = at;
}

}  // namespace

void watch() {
    static std::once_flag once;
    std::call_once(once, [] { qDBusAddSpyHook(&spy); });
}

std::optional<QPoint> last() {
    std::lock_guard lock(mutex);
    return point;
}

}  // namespace morvane::TrayActivation
