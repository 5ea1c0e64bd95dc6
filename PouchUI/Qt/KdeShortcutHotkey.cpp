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
// The service's setShortcut flags: the action is present now, and the key
// given is the one to set (not one the service kept from an earlier run).
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;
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
    QList<QVariant> reply;
    const bool set = call(QStringLiteral("setShortcut"),
                          {actionId, QVariant::fromValue(QList<int>{key}), kSetPresent | kNoAutoloading}, &reply);
    // The service answers with the keys the action holds now: not ours when
    // another action has the key.
    const bool granted = set && !reply.isEmpty() && qdbus_cast<QList<int>>(reply.first()).contains(key);
    QList<QVariant> component;
    if (!granted || !call(QStringLiteral("getComponent"), {QString::fromLatin1(kComponent)}, &component) ||
        component.isEmpty()) {
        call(QStringLiteral("unRegister"), {actionId});
        return Answer::refused;
    }
    componentPath_ = qdbus_cast<QDBusObjectPath>(component.first()).path();
    holding_ = bus_.connect(QString::fromLatin1(kService), componentPath_, QString::fromLatin1(kComponentInterface),
                            QStringLiteral("globalShortcutPressed"), this,
                            SLOT(pressed(QString, QString, qlonglong)));
    if (!holding_) {
        call(QStringLiteral("unRegister"), {actionId});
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
    // The action goes with its key, so the key is free for others again.
    call(QStringLiteral("unRegister"), {actionId_});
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
