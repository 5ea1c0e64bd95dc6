#include "PouchUI/Qt/Desktop/TuckInService.h"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <unistd.h>

namespace morvane {

namespace {

// The bus answers at once; the caller's own call waits no longer than this.
constexpr int kCallerCheckTimeoutMs = 5000;

}  // namespace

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
    if (!calledFromDBus()) {
        if (action) action();
        return;
    }
    // The bus is this user's; a caller of another user is refused all the
    // same. The bus is asked who the caller is, and the call answered once
    // it has told.
    setDelayedReply(true);
    const QDBusMessage call = message();
    QDBusMessage ask = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    ask << call.service();
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(ask, kCallerCheckTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, call](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        const QDBusPendingReply<uint> uid = *pending;
        if (uid.isError() || uid.value() != static_cast<uint>(::getuid())) {
            bus_.send(call.createErrorReply(QDBusError::AccessDenied, QStringLiteral("not this user's")));
            return;
        }
        auto run = action;
        if (run) run();
        bus_.send(call.createReply());
    });
}

}  // namespace morvane
