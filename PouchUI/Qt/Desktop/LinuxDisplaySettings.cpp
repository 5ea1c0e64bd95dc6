#include "PouchUI/Qt/Desktop/LinuxDisplaySettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QVariant>

#include "PouchUI/Qt/Desktop/BusService.h"
#include "PouchUI/Qt/Desktop/GSettingsReader.h"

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

LinuxDisplaySettings::LinuxDisplaySettings(std::optional<std::uint32_t> portalScheme)
    : portalScheme_(portalScheme) {}

PortalColorScheme::PortalColorScheme(QString busName, int timeoutMs)
    : busName_(std::move(busName)), timeoutMs_(timeoutMs) {}

void PortalColorScheme::ask(std::function<void(std::optional<std::uint32_t>)> heard) {
    askWith("ReadOne", std::move(heard));
}

void PortalColorScheme::askWith(const char* method, std::function<void(std::optional<std::uint32_t>)> heard) {
    QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (!bus.isConnected()) {
        // Told from the main loop all the same, as a later answer would be.
        QMetaObject::invokeMethod(this, [heard = std::move(heard)] { heard(std::nullopt); }, Qt::QueuedConnection);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface,
                                                       QString::fromLatin1(method));
    call << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    // Asked of a portal that runs, never one the bus would start for this:
    // where none runs, the GTK theme answers.
    call.setAutoStartService(false);
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, timeoutMs_), this);
    const bool first = qstrcmp(method, "ReadOne") == 0;
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, first, heard = std::move(heard)](QDBusPendingCallWatcher* pending) mutable {
                pending->deleteLater();
                const QDBusMessage reply = pending->reply();
                if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                    const QVariant value = unwrap(reply.arguments().constFirst());
                    if (value.metaType() != QMetaType::fromType<uint>()) return heard(std::nullopt);
                    return heard(value.toUInt());
                }
                // Only a portal without ReadOne is worth asking again.
                if (first && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod"))
                    return askWith("Read", std::move(heard));
                heard(std::nullopt);
            });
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
