/*
 * Turns D-Bus signals from logind and the screen saver into SystemEvent values for one handler.
 * start() makes a receiver and subscribes its slots; each slot passes a signal name and a flag to
 * deliver, and eventFor() maps the pair to an event for the handler or to none. The session path
 * found through logind decides whether the lock, unlock and property signals can be followed at
 * all. SessionFacts uses the same path to ask for the lock state once, without waiting for a
 * signal.
 */
#include "PouchUI/Qt/Desktop/SystemObserver.h"

#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

#include <cstdlib>

namespace morvane {

namespace {

// For each blocking call, not in total: sessionPath() can make two, so it may hold its caller for
// about 2 seconds, and screenLocked() without arguments for about 3.
constexpr int kCallTimeoutMs = 1000;
const char* const kProperties = "org.freedesktop.DBus.Properties";
const char* const kScreenSaverService = "org.freedesktop.ScreenSaver";
const char* const kScreenSaverPath = "/org/freedesktop/ScreenSaver";

std::optional<QString> pathReply(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    const auto path = qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<QString> Logind::sessionPath(const QDBusConnection& system) {
    if (!system.isConnected()) return std::nullopt;
    QDBusConnection bus = system;
    // The id in the environment is tried first; when it is unset, empty or not known to logind,
    // the process id is looked up instead.
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
        auto call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, "GetSession");
        call << QString::fromLocal8Bit(id);
        if (auto path = pathReply(bus.call(call, QDBus::Block, kCallTimeoutMs))) return path;
    }
    auto call = QDBusMessage::createMethodCall(service, managerPath, managerInterface, "GetSessionByPID");
    // logind takes an unsigned 32-bit number here; pid_t is signed and would go out as another
    // D-Bus type.
    call << static_cast<uint>(::getpid());
    return pathReply(bus.call(call, QDBus::Block, kCallTimeoutMs));
}

// None means unknown, which callers must keep apart from false: no session, no bus, a failed call
// or a value that is not a boolean.
std::optional<bool> SessionFacts::screenLocked(const QDBusConnection& system, const std::optional<QString>& path) {
    if (!path || !system.isConnected()) return std::nullopt;
    QDBusConnection bus = system;
    auto call = QDBusMessage::createMethodCall(Logind::service, *path, kProperties, "Get");
    call << QString::fromLatin1(Logind::sessionInterface) << QStringLiteral("LockedHint");
    const QDBusMessage reply = bus.call(call, QDBus::Block, kCallTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    // Properties.Get wraps the value in a variant, so it is unwrapped before its type is looked
    // at.
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().first()).variant();
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

std::optional<bool> SessionFacts::screenLocked() {
    const QDBusConnection system = QDBusConnection::systemBus();
    return screenLocked(system, Logind::sessionPath(system));
}

void SystemSignalReceiver::prepareForSleep(bool starting) {
    if (deliver) deliver("PrepareForSleep", starting);
}
void SystemSignalReceiver::lock() {
    if (deliver) deliver("Lock", true);
}
void SystemSignalReceiver::unlock() {
    if (deliver) deliver("Unlock", true);
}
void SystemSignalReceiver::propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList&) {
    if (interface != QLatin1String(Logind::sessionInterface) || !deliver) return;
    // One signal may carry both, and they go out in this order: LockedHint true with Active false
    // gives screenLocked, then userSwitched. Names listed only as invalidated carry no value and
    // give nothing.
    for (const char* name : {"LockedHint", "Active"}) {
        auto it = changed.find(QLatin1String(name));
        if (it != changed.end() && it->typeId() == QMetaType::Bool) deliver(name, it->toBool());
    }
}
void SystemSignalReceiver::screenSaverActiveChanged(bool active) {
    if (deliver) deliver("ActiveChanged", active);
}

// Lock and a LockedHint of true give the same event, so one locking can reach the handler twice.
// Active turning true, the screen saver ending and unknown names give none.
std::optional<SystemEvent> SystemObserver::eventFor(std::string_view signal, bool argument) {
    if (signal == "PrepareForSleep") return argument ? SystemEvent::sleep : SystemEvent::wake;
    if (signal == "Lock") return SystemEvent::screenLocked;
    if (signal == "Unlock") return SystemEvent::screenUnlocked;
    if (signal == "LockedHint") return argument ? SystemEvent::screenLocked : SystemEvent::screenUnlocked;
    // The session stopped being the active one: another user took the seat.
    if (signal == "Active") return argument ? std::nullopt : std::optional(SystemEvent::userSwitched);
    if (signal == "ActiveChanged") return argument ? std::optional(SystemEvent::screensaver) : std::nullopt;
    return std::nullopt;
}

SystemObserver::SystemObserver()
    : SystemObserver(QDBusConnection::systemBus(), QDBusConnection::sessionBus(),
                     Logind::sessionPath(QDBusConnection::systemBus())) {}

SystemObserver::SystemObserver(QDBusConnection system, QDBusConnection session, std::optional<QString> sessionPath)
    : system_(std::move(system)), session_(std::move(session)), sessionPath_(std::move(sessionPath)) {}

SystemObserver::~SystemObserver() { stop(); }

void SystemObserver::start(std::function<void(SystemEvent)> handler) {
    if (observing_) return;
    handler_ = std::move(handler);
    receiver_ = std::make_unique<SystemSignalReceiver>();
    receiver_->deliver = [this](std::string_view signal, bool argument) {
        if (!observing_ || !handler_) return;
        if (auto event = eventFor(signal, argument)) {
            // A copy is called, so the function being run stays alive if handler_ is cleared
            // meanwhile.
            auto call = handler_;
            call(*event);
        }
    };
    // Set before subscribing, because deliver drops signals while it is false. It stays true even
    // if nothing could be subscribed, so another start() does nothing until stop().
    observing_ = true;
    connectAll();
}

// Counts the subscriptions that took: up to five with both buses and a session path, up to two
// without the path, none without a bus.
bool SystemObserver::connectAll() {
    subscriptions_ = 0;
    auto count = [this](bool ok) { subscriptions_ += ok ? 1 : 0; };
    if (system_.isConnected()) {
        count(system_.connect(Logind::service, Logind::managerPath, Logind::managerInterface, "PrepareForSleep",
                              receiver_.get(), SLOT(prepareForSleep(bool))));
        if (sessionPath_) {
            count(system_.connect(Logind::service, *sessionPath_, Logind::sessionInterface, "Lock", receiver_.get(),
                                  SLOT(lock())));
            count(system_.connect(Logind::service, *sessionPath_, Logind::sessionInterface, "Unlock", receiver_.get(),
                                  SLOT(unlock())));
            count(system_.connect(Logind::service, *sessionPath_, kProperties, "PropertiesChanged", receiver_.get(),
                                  SLOT(propertiesChanged(QString, QVariantMap, QStringList))));
        }
    }
    if (session_.isConnected()) {
        count(session_.connect(kScreenSaverService, kScreenSaverPath, kScreenSaverService, "ActiveChanged",
                               receiver_.get(), SLOT(screenSaverActiveChanged(bool))));
    }
    return subscriptions_ > 0;
}

// Qt finds a subscription by the same service, path, interface, signal name, receiver and slot, so
// each call here must mirror one in connectAll().
void SystemObserver::disconnectAll() {
    if (!receiver_) return;
    if (system_.isConnected()) {
        system_.disconnect(Logind::service, Logind::managerPath, Logind::managerInterface, "PrepareForSleep",
                           receiver_.get(), SLOT(prepareForSleep(bool)));
        if (sessionPath_) {
            system_.disconnect(Logind::service, *sessionPath_, Logind::sessionInterface, "Lock", receiver_.get(),
                               SLOT(lock()));
            system_.disconnect(Logind::service, *sessionPath_, Logind::sessionInterface, "Unlock", receiver_.get(),
                               SLOT(unlock()));
            system_.disconnect(Logind::service, *sessionPath_, kProperties, "PropertiesChanged", receiver_.get(),
                               SLOT(propertiesChanged(QString, QVariantMap, QStringList)));
        }
    }
    if (session_.isConnected()) {
        session_.disconnect(kScreenSaverService, kScreenSaverPath, kScreenSaverService, "ActiveChanged",
                            receiver_.get(), SLOT(screenSaverActiveChanged(bool)));
    }
    subscriptions_ = 0;
}

void SystemObserver::stop() {
    if (!observing_) return;
    // Done while receiver_ still exists, since the subscriptions are looked up by it; without one
    // disconnectAll() returns early.
    disconnectAll();
    observing_ = false;
    handler_ = nullptr;
    receiver_.reset();
}

}  // namespace morvane
