#pragma once
// Whether a service can be reached on a bus without starting it: it runs
// there now, or the bus knows how to start it. Only the bus itself is
// asked, which answers at once; the service is neither called nor started.

#include <QDBusConnection>
#include <QString>

namespace morvane {

bool busHasService(const QDBusConnection& bus, const QString& service);

// The desktop portal's service and object on the session bus.
inline constexpr const char* kPortalService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

}  // namespace morvane
