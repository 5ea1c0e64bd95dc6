#include "PouchUI/Qt/KdeShortcutHotkey.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QStringList>

namespace morvane {

namespace {

constexpr const char* kService = "org.kde.kglobalaccel";
constexpr const char* kPath = "/kglobalaccel";
constexpr const char* kInterface = "org.kde.KGlobalAccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
constexpr const char* kComponent = "morvane-agent";
constexpr const char* kAction = "tuck-in";
// The service's setShortcut flags: the keys given are the action's default
// (nothing is bound by them); the action is present now; the keys given
// are the ones to set, not the ones the service kept from an earlier run.
constexpr uint kIsDefault = 1;
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;

// The keys of a reply that lists them; none set reads as empty.
QList<int> keysOf(const QList<QVariant>& reply) {
    QList<int> keys;
    if (!reply.isEmpty())
        for (const int key : qdbus_cast<QList<int>>(reply.first()))
            if (key != 0) keys.push_back(key);
    return keys;
}
// Calls to the service are short; a service that hangs must not hold the agent.
constexpr int kTimeoutMs = 3000;

}  // namespace

KdeShortcutHotkey::KdeShortcutHotkey(Executor& main, QDBusConnection bus, QString programName, QString actionName)
    : main_(main),
      bus_(std::move(bus)),
      actionId_{QString::fromLatin1(kComponent), QString::fromLatin1(kAction), std::move(programName),
                std::move(actionName)},
      alive_(std::make_shared<bool>(true)) {}

KdeShortcutHotkey::~KdeShortcutHotkey() {
    *alive_ = false;
    release();
}

bool KdeShortcutHotkey::answers(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto registered = bus.interface()->isServiceRegistered(QString::fromLatin1(kService));
    if (registered.isValid() && registered.value()) return true;
    const auto activatable = bus.interface()->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(QString::fromLatin1(kService));
}

bool KdeShortcutHotkey::call(const QString& method, const QList<QVariant>& arguments, QList<QVariant>* reply) {
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                          QString::fromLatin1(kInterface), method);
    message.setArguments(arguments);
    const QDBusMessage answer = bus_.call(message, QDBus::Block, kTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage) return false;
    if (reply) *reply = answer.arguments();
    return true;
}

HotkeyHolder::Answer KdeShortcutHotkey::hold(const HotkeySpec& spec, std::function<void(bool)>) {
    release();
    const int key = kdeShortcutKey(spec);
    if (key == 0 || !bus_.isConnected()) return Answer::refused;
    const QStringList& actionId = actionId_;
    if (!call(QStringLiteral("doRegister"), {actionId})) return Answer::refused;
    // A key the person gave the action in KDE's settings differs from the
    // default the agent set: it is kept, and the service binds it again.
    // Otherwise the agent's key is set, replacing one an earlier run set.
    QList<QVariant> stored, storedDefault;
    call(QStringLiteral("shortcut"), {actionId}, &stored);
    call(QStringLiteral("defaultShortcut"), {actionId}, &storedDefault);
    const bool personal = !keysOf(stored).isEmpty() && keysOf(stored) != keysOf(storedDefault);
    const QVariant keys = QVariant::fromValue(QList<int>{key});
    call(QStringLiteral("setShortcut"), {actionId, keys, kIsDefault});
    QList<QVariant> reply;
    const bool set = call(QStringLiteral("setShortcut"),
                          {actionId, keys, personal ? kSetPresent : kSetPresent | kNoAutoloading}, &reply);
    // The service answers with the keys the action holds now: not ours when
    // another action has the key.
    const QList<int> held = keysOf(reply);
    const bool granted = set && (personal ? !held.isEmpty() : held.contains(key));
    QList<QVariant> component;
    if (!granted || !call(QStringLiteral("getComponent"), {QString::fromLatin1(kComponent)}, &component) ||
        component.isEmpty()) {
        call(QStringLiteral("setInactive"), {actionId});
        return Answer::refused;
    }
    componentPath_ = qdbus_cast<QDBusObjectPath>(component.first()).path();
    holding_ = bus_.connect(QString::fromLatin1(kService), componentPath_, QString::fromLatin1(kComponentInterface),
                            QStringLiteral("globalShortcutPressed"), this,
                            SLOT(pressed(QString, QString, qlonglong)));
    if (!holding_) {
        call(QStringLiteral("setInactive"), {actionId});
        return Answer::refused;
    }
    return Answer::held;
}

void KdeShortcutHotkey::disconnectPressed() {
    bus_.disconnect(QString::fromLatin1(kService), componentPath_, QString::fromLatin1(kComponentInterface),
                    QStringLiteral("globalShortcutPressed"), this, SLOT(pressed(QString, QString, qlonglong)));
}

void KdeShortcutHotkey::release() {
    if (!holding_) return;
    holding_ = false;
    disconnectPressed();
    // The key is free for others again; the action and the key the person
    // gave it stay in KDE's settings for the next run.
    call(QStringLiteral("setInactive"), {actionId_});
}

void KdeShortcutHotkey::pressed(const QString& component, const QString& shortcut, qlonglong) {
    if (!holding_ || component != QLatin1String(kComponent) || shortcut != QLatin1String(kAction)) return;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        const auto live = alive.lock();
        if (!live || !*live || !holding_) return;
        auto run = action;
        if (run) run();
    });
}

}  // namespace morvane
