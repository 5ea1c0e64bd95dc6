#pragma once
// The global hot key through the desktop portal's GlobalShortcuts
// (org.freedesktop.portal.Desktop on the session bus): a session is
// created, the agent's one shortcut is bound with the key as the preferred
// trigger, and the portal's Activated signal is heard. The desktop may ask
// the person first, and a portal that is not running yet is started by the
// bus first (seconds on a cold session), so every call is asynchronous and
// the answer comes later: the key counts as held only when the portal's
// answer names the shortcut with a trigger. When the portal closes the
// session, or goes away, the key is lost and said so once. Presses queue
// the action on the main executor, once for a key held down: an Activated
// that comes while the shortcut is active (no Deactivated since) is the
// key repeating, and one with no news of the key for a while before it
// is a new press (SignalledKey says how long, by whether the portal was
// heard to send Deactivated). Main thread only.

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QMetaType>
#include <QVariantMap>

#include <functional>
#include <memory>

#include "PouchUI/Core/Hotkey/SignalledKey.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "model/Async/Executor.h"

class QDBusArgument;
class QDBusServiceWatcher;

namespace morvane {

// One shortcut as the portal carries it, (sa{sv}): its id and properties.
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

class PortalHotkey final : public QObject, public HotkeyHolder {
    Q_OBJECT
public:
    // `description` names the shortcut in the desktop's settings. Work is
    // queued on `main`, which must outlive this object.
    PortalHotkey(Executor& main, QDBusConnection bus, QString description);
    ~PortalHotkey() override;

    // Whether the portal runs on the bus or the bus can start it; it is not
    // started here. Whether it offers global shortcuts is asked by `hold`.
    static bool onBus(const QDBusConnection& bus);
    // The key in the portal's trigger form: "CTRL+ALT+LOGO+v".
    static QString trigger(const HotkeySpec& spec);

    Answer hold(const HotkeySpec& spec, std::function<void(bool)> later) override;
    void release() override;
    HotkeyLoss lastLoss() const override { return lastLoss_; }

    std::function<void()> action = [] {};

public Q_SLOTS:
    void response(uint code, const QVariantMap& results);
    void activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                   const QVariantMap& options);
    void deactivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong timestamp,
                     const QVariantMap& options);
    void closed(const QVariantMap& details);
    void gone();

private:
    enum class Step { idle, checking, creating, binding, bound };
    void createSession();
    void ask(const QString& method, const QList<QVariant>& arguments, const QString& token);
    void listenFor(const QString& requestPath);
    void stopListening();
    void watchSession(bool on);
    void listenForKey(bool on);
    void finish(bool held);
    void lose(HotkeyLoss why);
    // Runs `then` with the reply to `message`, unless this attempt was
    // given up meanwhile.
    void callAsync(const QDBusMessage& message, std::function<void(const QDBusMessage&)> then);

    Executor& main_;
    QDBusConnection bus_;
    QString description_;
    QString trigger_;
    Step step_ = Step::idle;
    QString requestPath_;
    QString session_;
    std::function<void(bool)> later_;
    std::uint64_t tokens_ = 0;
    std::uint64_t attempt_ = 0;  // grows with every hold and release
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    std::shared_ptr<bool> alive_;
    SignalledKey key_;
    HotkeyLoss lastLoss_ = HotkeyLoss::sessionClosed;
};

}  // namespace morvane

Q_DECLARE_METATYPE(morvane::PortalShortcut)
