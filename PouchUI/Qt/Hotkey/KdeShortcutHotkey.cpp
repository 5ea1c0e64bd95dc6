#include "PouchUI/Qt/Hotkey/KdeShortcutHotkey.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QKeySequence>
#include <QStringList>

#include "PouchUI/Qt/Desktop/BusService.h"

namespace morvane {

namespace {

constexpr const char* kKdeService = "org.kde.kglobalaccel";
constexpr const char* kKdePath = "/kglobalaccel";
constexpr const char* kKdeInterface = "org.kde.KGlobalAccel";
constexpr const char* kComponentInterface = "org.kde.kglobalaccel.Component";
constexpr const char* kComponent = "morvane-agent";
constexpr const char* kAction = "tuck-in";
// The service's setShortcut flags: the keys given are the action's default
// (nothing is bound by them); the action is present now; the keys given
// are the ones to set, not the ones the service kept from an earlier run
// (without it, the keys given are set only on an action that has none).
constexpr uint kIsDefault = 1;
constexpr uint kSetPresent = 2;
constexpr uint kNoAutoloading = 4;
// The service's signals that an action's keys changed: the older one
// lists the keys ("ai"), the newer one a key sequence each ("a(ai)").
constexpr const char* kChangeSignals[] = {"yourShortcutGotChanged", "yourShortcutsChanged"};
// Nothing waits for the service's answers, and a service the bus has to
// start first may take seconds.
constexpr int kKdeTimeoutMs = 30000;

// The keys of a reply that lists them, as the service lists them: a key
// it gave to another action instead reads as 0.
QList<int> listedKeys(const QList<QVariant>& reply) {
    return reply.isEmpty() ? QList<int>() : qdbus_cast<QList<int>>(reply.first());
}

// The keys of a reply that lists them; none set reads as empty.
QList<int> keysOf(const QList<QVariant>& reply) {
    QList<int> keys;
    for (const int key : listedKeys(reply))
        if (key != 0) keys.push_back(key);
    return keys;
}

// The keys a change signal lists, in either form: the first key of each
// sequence in the newer one (a shortcut of one key is a sequence of one).
QList<int> changedKeys(const QVariant& listed) {
    if (listed.userType() != qMetaTypeId<QDBusArgument>()) return qdbus_cast<QList<int>>(listed);
    const QDBusArgument argument = listed.value<QDBusArgument>();
    if (argument.currentSignature() == QLatin1String("ai")) return qdbus_cast<QList<int>>(listed);
    QList<int> keys;
    if (argument.currentSignature() != QLatin1String("a(ai)")) return keys;
    argument.beginArray();
    while (!argument.atEnd()) {
        QList<int> sequence;
        argument.beginStructure();
        argument >> sequence;
        argument.endStructure();
        keys.push_back(sequence.value(0));
    }
    argument.endArray();
    return keys;
}

// A reply that lists no key at all, not even one taken away: the action
// is one the service knew before, and its shortcut was cleared (an action
// new to the service takes the keys given, or a 0 for each it could not).
bool cleared(const QList<QVariant>& reply) { return listedKeys(reply).isEmpty(); }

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
    return busHasService(bus, QString::fromLatin1(kKdeService));
}

QDBusMessage KdeShortcutHotkey::message(const QString& method, const QList<QVariant>& arguments) const {
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kKdeService), QString::fromLatin1(kKdePath), QString::fromLatin1(kKdeInterface), method);
    message.setArguments(arguments);
    return message;
}

void KdeShortcutHotkey::call(const QString& method, const QList<QVariant>& arguments,
                             std::function<void(std::optional<QList<QVariant>>)> then) {
    call(message(method, arguments), std::move(then));
}

void KdeShortcutHotkey::call(const QDBusMessage& message, std::function<void(std::optional<QList<QVariant>>)> then) {
    const std::uint64_t attempt = attempt_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kKdeTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, attempt, then = std::move(then)](QDBusPendingCallWatcher* pending) {
                pending->deleteLater();
                if (attempt != attempt_) return;
                const QDBusMessage reply = pending->reply();
                if (reply.type() == QDBusMessage::ReplyMessage) then(reply.arguments());
                else then(std::nullopt);
            });
}

HotkeyHolder::Answer KdeShortcutHotkey::hold(const HotkeySpec& spec, std::function<void(bool)> later) {
    release();
    taken_ = false;
    takerActive_ = true;
    const int key = kdeShortcutKey(spec);
    if (key == 0 || !bus_.isConnected()) return Answer::refused;
    later_ = std::move(later);
    registered_ = true;  // from here on a release makes the action inactive
    call(QStringLiteral("doRegister"), {actionId_}, [this, key](const std::optional<QList<QVariant>>& reply) {
        if (!reply) return finish(false);
        registered(key);
    });
    return Answer::later;
}

void KdeShortcutHotkey::registered(int key) {
    // The service keeps the action's keys between runs, but gives back no
    // default to tell the person's key from one an earlier run of the agent
    // set: its default reading answers with the keys held now. So the key
    // is set the way that keeps a stored one (setShortcut without
    // NoAutoloading: the service sets the key given only on an action it
    // did not know yet, and otherwise answers with the keys it has). A
    // stored key other than ours is the person's, given in KDE's settings,
    // and stays; so does a shortcut they cleared there, which the service
    // lists as no key at all. Within a run, one stored key that is the one
    // this object set is replaced when the agent's key changes.
    const QVariant keys = QVariant::fromValue(QList<int>{key});
    // The default KDE's settings offer to go back to.
    bus_.send(message(QStringLiteral("setShortcut"), {actionId_, keys, kIsDefault}));
    const auto replace = [this, key, keys] {
        call(QStringLiteral("setShortcut"), {actionId_, keys, kSetPresent | kNoAutoloading},
             [this, key](const std::optional<QList<QVariant>>& reply) {
                 if (!reply) return finish(false);
                 granted(key, false, *reply);
             });
    };
    if (!ourKey_) {
        call(QStringLiteral("setShortcut"), {actionId_, keys, kSetPresent},
             [this, key, replace](const std::optional<QList<QVariant>>& reply) {
                 if (!reply) return finish(false);
                 const QList<int> held = keysOf(*reply);
                 // Only keys another action has (an earlier run's key, taken
                 // since): the agent's key is tried again.
                 if (held.isEmpty() && !cleared(*reply)) return replace();
                 granted(key, !held.contains(key), *reply);
             });
        return;
    }
    call(QStringLiteral("shortcut"), {actionId_}, [this, key, keys, replace](const std::optional<QList<QVariant>>& stored) {
        if (!stored) return finish(false);
        const QList<int> held = keysOf(*stored);
        if (held == QList<int>{*ourKey_} || (held.isEmpty() && !cleared(*stored))) return replace();
        // The person's key, or no key, given while the agent ran: kept.
        call(QStringLiteral("setShortcut"), {actionId_, keys, kSetPresent},
             [this, key](const std::optional<QList<QVariant>>& reply) {
                 if (!reply) return finish(false);
                 granted(key, true, *reply);
             });
    });
}

void KdeShortcutHotkey::granted(int key, bool personal, const QList<QVariant>& reply) {
    // The service answers with the keys the action holds now: not ours when
    // another action has the key. The action is then taken out of the
    // service again, so that no empty shortcut stays behind that a later
    // run would read as one the person cleared.
    const QList<int> held = keysOf(reply);
    if (!personal && !held.contains(key)) {
        taken_ = true;
        bus_.send(message(QStringLiteral("unregister"), {actionId_.value(0), actionId_.value(1)}));
        return refusedFor(key);
    }
    if (!personal) ourKey_ = key;
    heldKeys_ = held;
    call(QStringLiteral("getComponent"), {QString::fromLatin1(kComponent)},
         [this](const std::optional<QList<QVariant>>& component) {
             if (!component || component->isEmpty()) return finish(false);
             componentPath_ = qdbus_cast<QDBusObjectPath>(component->first()).path();
             holding_ = bus_.connect(QString::fromLatin1(kKdeService), componentPath_,
                                     QString::fromLatin1(kComponentInterface), QStringLiteral("globalShortcutPressed"),
                                     this, SLOT(pressed(QString, QString, qlonglong)));
             if (holding_) {
                 bus_.connect(QString::fromLatin1(kKdeService), componentPath_,
                              QString::fromLatin1(kComponentInterface), QStringLiteral("globalShortcutReleased"), this,
                              SLOT(released(QString, QString, qlonglong)));
                 learnWhetherReleasesAreSent();
             }
             // The person may change the key in KDE's settings meanwhile:
             // the service says so in one of two forms, by its version.
             if (holding_)
                 for (const char* name : kChangeSignals)
                     bus_.connect(QString::fromLatin1(kKdeService), QString::fromLatin1(kKdePath),
                                  QString::fromLatin1(kKdeInterface), QString::fromLatin1(name), this,
                                  SLOT(shortcutChanged(QDBusMessage)));
             finish(holding_);
         });
}

void KdeShortcutHotkey::refusedFor(int key) {
    // The action with the key, then whether its program's component is
    // active (one of its actions registered by the running program).
    // Where the service does not say, the action counts as active, as KWin
    // would take the key from every window.
    call(QStringLiteral("action"), {key}, [this](const std::optional<QList<QVariant>>& action) {
        const QString component = action && !action->isEmpty() ? action->first().toStringList().value(0) : QString();
        if (component.isEmpty()) return finish(false);
        call(QStringLiteral("getComponent"), {component}, [this](const std::optional<QList<QVariant>>& path) {
            if (!path || path->isEmpty()) return finish(false);
            const QString componentPath = qdbus_cast<QDBusObjectPath>(path->first()).path();
            call(QDBusMessage::createMethodCall(QString::fromLatin1(kKdeService), componentPath,
                                                QString::fromLatin1(kComponentInterface), QStringLiteral("isActive")),
                 [this](const std::optional<QList<QVariant>>& active) {
                     if (active && !active->isEmpty()) takerActive_ = active->first().toBool();
                     finish(false);
                 });
        });
    });
}

void KdeShortcutHotkey::learnWhetherReleasesAreSent() {
    // Older services report presses alone: there every press counts.
    releasesSent_ = false;
    call(QDBusMessage::createMethodCall(QString::fromLatin1(kKdeService), componentPath_,
                                        QStringLiteral("org.freedesktop.DBus.Introspectable"),
                                        QStringLiteral("Introspect")),
         [this](const std::optional<QList<QVariant>>& reply) {
             releasesSent_ = reply && !reply->isEmpty() &&
                             reply->first().toString().contains(QLatin1String("globalShortcutReleased"));
         });
}

void KdeShortcutHotkey::finish(bool held) {
    auto later = std::move(later_);
    later_ = nullptr;
    if (!held) release();
    if (later) later(held);
}

void KdeShortcutHotkey::disconnectPressed() {
    bus_.disconnect(QString::fromLatin1(kKdeService), componentPath_, QString::fromLatin1(kComponentInterface),
                    QStringLiteral("globalShortcutPressed"), this, SLOT(pressed(QString, QString, qlonglong)));
    bus_.disconnect(QString::fromLatin1(kKdeService), componentPath_, QString::fromLatin1(kComponentInterface),
                    QStringLiteral("globalShortcutReleased"), this, SLOT(released(QString, QString, qlonglong)));
    held_.forget();
    for (const char* name : kChangeSignals)
        bus_.disconnect(QString::fromLatin1(kKdeService), QString::fromLatin1(kKdePath),
                        QString::fromLatin1(kKdeInterface), QString::fromLatin1(name), this,
                        SLOT(shortcutChanged(QDBusMessage)));
}

void KdeShortcutHotkey::release() {
    ++attempt_;
    later_ = nullptr;
    if (holding_) {
        holding_ = false;
        disconnectPressed();
    }
    if (!registered_) return;
    registered_ = false;
    // The key is free for others again; the action and the key the person
    // gave it stay in KDE's settings for the next run. Sent without waiting;
    // the service takes the calls in order, so this follows a registration
    // still on its way.
    bus_.send(message(QStringLiteral("setInactive"), {actionId_}));
}

void KdeShortcutHotkey::shortcutChanged(const QDBusMessage& message) {
    const QList<QVariant> arguments = message.arguments();
    if (arguments.size() < 2) return;
    const QStringList actionId = qdbus_cast<QStringList>(arguments.at(0));
    if (!holding_ || actionId.value(0) != actionId_.value(0) || actionId.value(1) != actionId_.value(1)) return;
    QList<int> held;
    for (const int key : changedKeys(arguments.at(1)))
        if (key != 0) held.push_back(key);
    if (held == heldKeys_) return;
    heldKeys_ = held;
    if (auto tell = keyChanged) tell();
}

std::optional<std::string> KdeShortcutHotkey::personalKey() const {
    if (!holding_ || (ourKey_ && heldKeys_ == QList<int>{*ourKey_})) return std::nullopt;
    if (heldKeys_.isEmpty()) return std::string();
    return display(heldKeys_.first());
}

std::string KdeShortcutHotkey::display(int key) {
    constexpr int shift = 0x02000000, control = 0x04000000, alt = 0x08000000, meta = 0x10000000;
    std::string out;
    if (key & control) out += "Ctrl+";
    if (key & alt) out += "Alt+";
    if (key & shift) out += "Shift+";
    if (key & meta) out += "Super+";
    // The key's own name as the toolkit writes it ("V", "F5", "Space"),
    // the keypad's mark with it.
    return out + QKeySequence(key & ~(shift | control | alt | meta)).toString(QKeySequence::PortableText).toStdString();
}

void KdeShortcutHotkey::pressed(const QString& component, const QString& shortcut, qlonglong) {
    if (!holding_ || component != QLatin1String(kComponent) || shortcut != QLatin1String(kAction)) return;
    if (!held_.press(releasesSent_ ? HeldKey::Repeats::pressesAlone : HeldKey::Repeats::unknown)) return;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        const auto live = alive.lock();
        if (!live || !*live || !holding_) return;
        auto run = action;
        if (run) run();
    });
}

void KdeShortcutHotkey::released(const QString& component, const QString& shortcut, qlonglong) {
    if (!holding_ || component != QLatin1String(kComponent) || shortcut != QLatin1String(kAction)) return;
    releasesSent_ = true;
    held_.release();
}

}  // namespace morvane
