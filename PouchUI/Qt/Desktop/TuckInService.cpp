#include "PouchUI/Qt/Desktop/TuckInService.h"

#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusReply>

#include <unistd.h>

namespace morvane {

TuckInService::TuckInService(QDBusConnection bus) : bus_(std::move(bus)) {}

TuckInService::~TuckInService() {
    if (named_) bus_.unregisterService(QString::fromLatin1(service));
    if (registered_) bus_.unregisterObject(QString::fromLatin1(path));
}

bool TuckInService::start() {
    if (named_) return true;
    if (!bus_.isConnected()) return false;
    if (!registered_) registered_ = bus_.registerObject(QString::fromLatin1(path), this, QDBusConnection::ExportAllSlots);
    if (!registered_) return false;
    named_ = bus_.registerService(QString::fromLatin1(service));
    return named_;
}

void TuckInService::TuckIn() {
    if (calledFromDBus()) {
        // The bus is this user's; a caller of another user is refused all the same.
        QDBusConnectionInterface* daemon = bus_.interface();
        const QDBusReply<uint> uid = daemon ? daemon->serviceUid(message().service()) : QDBusReply<uint>();
        if (!uid.isValid() || uid.value() != static_cast<uint>(::getuid())) {
            sendErrorReply(QDBusError::AccessDenied, QStringLiteral("not this user's"));
            return;
        }
    }
    auto run = action;
    if (run) run();
}

}  // namespace morvane
