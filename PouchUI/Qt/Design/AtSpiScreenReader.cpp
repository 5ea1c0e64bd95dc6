/*
 * Asks the accessibility service for a single D-Bus property in one blocking call and passes on
 * its value only when the reply holds a real boolean.
 */
#include "PouchUI/Qt/Design/AtSpiScreenReader.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

#include <utility>

namespace morvane {

AtSpiScreenReader::AtSpiScreenReader(QString busName, int timeoutMs, QString service)
    : busName_(std::move(busName)), timeoutMs_(timeoutMs), service_(std::move(service)) {}

std::optional<bool> AtSpiScreenReader::screenReaderEnabled() {
    QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call =
        QDBusMessage::createMethodCall(service_, QStringLiteral("/org/a11y/bus"),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << QStringLiteral("org.a11y.Status") << QStringLiteral("ScreenReaderEnabled");
    // Otherwise the bus would launch an absent service just to answer this question.
    call.setAutoStartService(false);
    const QDBusMessage reply = bus.call(call, QDBus::Block, timeoutMs_);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // Properties.Get wraps its result in a variant, which has to be opened before the type can be
    // checked.
    if (value.canConvert<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    // A strict check, because toBool() would also turn numbers and strings into an answer.
    if (value.metaType().id() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

}  // namespace morvane
