/*
 * Asks the bus daemon for a running owner first and for activatable names second; a missing
 * connection, or an error reply to both questions, counts as no service.
 */
#include "PouchUI/Qt/Desktop/BusService.h"

#include <QDBusConnectionInterface>
#include <QStringList>

namespace morvane {

bool busHasService(const QDBusConnection& bus, const QString& service) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto registered = bus.interface()->isServiceRegistered(service);
    if (registered.isValid() && registered.value()) return true;
    const auto activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(service);
}

}  // namespace morvane
