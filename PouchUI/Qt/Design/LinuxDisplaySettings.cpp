#include "PouchUI/Qt/Design/LinuxDisplaySettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include "PouchUI/Qt/Design/GSettingsReader.h"
#include "PouchUI/Qt/Desktop/BusService.h"

namespace morvane {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

// Newer portals answer ReadOne with the value in one variant; older ones
// only have Read, which wraps it in a second.
QVariant unwrap(QVariant value) {
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

LinuxDisplaySettings::LinuxDisplaySettings(QString busName, int timeoutMs)
    : busName_(std::move(busName)), timeoutMs_(timeoutMs) {}

std::optional<std::uint32_t> LinuxDisplaySettings::portalColorScheme() {
    QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (!bus.isConnected()) return std::nullopt;
    for (const char* method : {"ReadOne", "Read"}) {
        QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, method);
        call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
        // Asked of a portal that runs, never one the bus would start for
        // this: where none runs, the GTK theme answers.
        call.setAutoStartService(false);
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs_);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            const QVariant value = unwrap(reply.arguments().constFirst());
            if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
            return value.toUInt();
        }
        // Only a portal without ReadOne is worth asking again.
        if (reply.errorName() != QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> LinuxDisplaySettings::gtkThemeName() {
    return gsettings::readString("org.gnome.desktop.interface", "gtk-theme");
}

std::optional<bool> LinuxDisplaySettings::enableAnimations() {
    return gsettings::readBool("org.gnome.desktop.interface", "enable-animations");
}

std::optional<bool> LinuxDisplaySettings::highContrast() {
    return gsettings::readBool("org.gnome.desktop.a11y.interface", "high-contrast");
}

}  // namespace morvane
