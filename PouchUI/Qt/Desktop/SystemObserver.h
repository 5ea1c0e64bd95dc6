#pragma once
// The system's sleep, wake, screen lock, screen saver and user switch as
// SystemEvents, from systemd-logind on the system bus (PrepareForSleep on
// the manager; Lock, Unlock and the LockedHint and Active properties of this
// login session) and the screen saver on the session bus (ActiveChanged).
// Main thread only; the handler runs on the main thread.
//
// SessionFacts answers whether this login session's screen is locked
// (logind's LockedHint), or none when logind cannot be asked.

#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "model/SystemEvent.h"

namespace morvane {

namespace Logind {
inline constexpr const char* service = "org.freedesktop.login1";
inline constexpr const char* managerPath = "/org/freedesktop/login1";
inline constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
inline constexpr const char* sessionInterface = "org.freedesktop.login1.Session";

// The object path of this process's login session: by $XDG_SESSION_ID,
// else by our pid; none when logind does not know it.
std::optional<QString> sessionPath(const QDBusConnection& system);
}  // namespace Logind

namespace SessionFacts {
// LockedHint of the session; none when it cannot be read.
std::optional<bool> screenLocked(const QDBusConnection& system, const std::optional<QString>& sessionPath);
// The same on the system bus for this process's session.
std::optional<bool> screenLocked();
}  // namespace SessionFacts

// Receives the bus signals (Qt's bus connections deliver to slots).
class SystemSignalReceiver final : public QObject {
    Q_OBJECT
public:
    std::function<void(std::string_view signal, bool argument)> deliver;

public Q_SLOTS:
    void prepareForSleep(bool starting);
    void lock();
    void unlock();
    void propertiesChanged(const QString& interface, const QVariantMap& changed, const QStringList& invalidated);
    void screenSaverActiveChanged(bool active);
};

class SystemObserver {
public:
    // The live buses: the system bus for logind, the session bus for the
    // screen saver, and this process's login session.
    SystemObserver();
    // Chosen buses and session path (tests use a private bus for both).
    SystemObserver(QDBusConnection system, QDBusConnection session, std::optional<QString> sessionPath);
    ~SystemObserver();
    SystemObserver(const SystemObserver&) = delete;
    SystemObserver& operator=(const SystemObserver&) = delete;

    // Starts listening; does nothing while already observing (the first
    // handler stays).
    void start(std::function<void(SystemEvent)> handler);
    // Stops listening; the handler is dropped and never called again.
    void stop();
    bool observing() const { return observing_; }
    // How many bus subscriptions are live.
    int subscriptions() const { return subscriptions_; }

    // The event of a signal (or changed property) and its argument; none
    // for a signal that means nothing to the pouch.
    static std::optional<SystemEvent> eventFor(std::string_view signal, bool argument);

private:
    bool connectAll();
    void disconnectAll();

    QDBusConnection system_;
    QDBusConnection session_;
    std::optional<QString> sessionPath_;
    std::unique_ptr<SystemSignalReceiver> receiver_;
    std::function<void(SystemEvent)> handler_;
    bool observing_ = false;
    int subscriptions_ = 0;
};

}  // namespace morvane
