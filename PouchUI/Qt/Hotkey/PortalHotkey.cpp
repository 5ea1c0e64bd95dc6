#include "PouchUI/Qt/Hotkey/PortalHotkey.h"

#include <QDBusArgument>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>

#include <chrono>

#include "PouchUI/Qt/Desktop/BusService.h"

namespace morvane {

namespace {

constexpr const char* kPortalInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
constexpr const char* kShortcut = "tuck-in";
// Nothing waits for the portal's answers, and a portal the bus has to
// start first may take seconds on a cold session.
constexpr int kPortalTimeoutMs = 30000;

// When a signal of the key was heard, in seconds of a steady clock.
double secondsNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut) {
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut) {
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}

PortalHotkey::PortalHotkey(Executor& main, QDBusConnection bus, QString description)
    : main_(main), bus_(std::move(bus)), description_(std::move(description)), alive_(std::make_shared<bool>(true)) {
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

PortalHotkey::~PortalHotkey() {
    *alive_ = false;
    release();
}

bool PortalHotkey::onBus(const QDBusConnection& bus) { return busHasService(bus, QString::fromLatin1(kPortalService)); }

QString PortalHotkey::trigger(const HotkeySpec& spec) { return QString::fromStdString(portalTrigger(spec)); }

void PortalHotkey::callAsync(const QDBusMessage& message, std::function<void(const QDBusMessage&)> then) {
    const std::uint64_t attempt = attempt_;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, kPortalTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, attempt, then = std::move(then)](QDBusPendingCallWatcher* call) {
                call->deleteLater();
                if (attempt == attempt_) then(call->reply());
            });
}

HotkeyHolder::Answer PortalHotkey::hold(const HotkeySpec& spec, std::function<void(bool)> later) {
    release();
    trigger_ = trigger(spec);
    if (trigger_.isEmpty() || !bus_.isConnected()) return Answer::refused;
    later_ = std::move(later);
    step_ = Step::checking;
    // A portal that ends while it is asked, or after it bound the key,
    // takes the key with it.
    watcher_ = std::make_unique<QDBusServiceWatcher>(QString::fromLatin1(kPortalService), bus_,
                                                     QDBusServiceWatcher::WatchForUnregistration);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceUnregistered, this, &PortalHotkey::gone);
    // The first call starts the portal where it does not run yet.
    QDBusMessage get =
        QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                       QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QString::fromLatin1(kPortalInterface) << QStringLiteral("version");
    callAsync(get, [this](const QDBusMessage& reply) {
        const bool offers = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                            qdbus_cast<QDBusVariant>(reply.arguments().first()).variant().toUInt() >= 1;
        if (offers) createSession();
        else finish(false);
    });
    return Answer::later;
}

void PortalHotkey::createSession() {
    const QString token = QStringLiteral("morvane%1").arg(++tokens_);
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("session_handle_token"), QStringLiteral("morvane%1").arg(++tokens_)}};
    step_ = Step::creating;
    ask(QStringLiteral("CreateSession"), {options}, token);
}

// The portal answers a call through a Request object whose path it makes
// from our bus name and the token we give; the answer is listened for
// before the call, so it can't come first. A portal that names another
// path in its reply is listened to there.
void PortalHotkey::ask(const QString& method, const QList<QVariant>& arguments, const QString& token) {
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString expected = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    listenFor(expected);
    QDBusMessage call =
        QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                       QString::fromLatin1(kPortalInterface), method);
    call.setArguments(arguments);
    callAsync(call, [this, expected](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return finish(false);
        const QString handle = qdbus_cast<QDBusObjectPath>(reply.arguments().first()).path();
        // Still waiting for this request's answer, at a path the portal did not use.
        if (requestPath_ == expected && !handle.isEmpty() && handle != expected) listenFor(handle);
    });
}

void PortalHotkey::listenFor(const QString& requestPath) {
    stopListening();
    requestPath_ = requestPath;
    bus_.connect(QString::fromLatin1(kPortalService), requestPath_, QString::fromLatin1(kRequestInterface),
                 QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
}

void PortalHotkey::stopListening() {
    if (requestPath_.isEmpty()) return;
    bus_.disconnect(QString::fromLatin1(kPortalService), requestPath_, QString::fromLatin1(kRequestInterface),
                    QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    requestPath_.clear();
}

void PortalHotkey::watchSession(bool on) {
    if (session_.isEmpty()) return;
    if (on)
        bus_.connect(QString::fromLatin1(kPortalService), session_, QString::fromLatin1(kSessionInterface),
                     QStringLiteral("Closed"), this, SLOT(closed(QVariantMap)));
    else
        bus_.disconnect(QString::fromLatin1(kPortalService), session_, QString::fromLatin1(kSessionInterface),
                        QStringLiteral("Closed"), this, SLOT(closed(QVariantMap)));
}

void PortalHotkey::listenForKey(bool on) {
    const QString service = QString::fromLatin1(kPortalService);
    const QString path = QString::fromLatin1(kPortalPath);
    const QString interface = QString::fromLatin1(kPortalInterface);
    if (on) {
        bus_.connect(service, path, interface, QStringLiteral("Activated"), this,
                     SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.connect(service, path, interface, QStringLiteral("Deactivated"), this,
                     SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    } else {
        bus_.disconnect(service, path, interface, QStringLiteral("Activated"), this,
                        SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
        bus_.disconnect(service, path, interface, QStringLiteral("Deactivated"), this,
                        SLOT(deactivated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    }
}

void PortalHotkey::response(uint code, const QVariantMap& results) {
    stopListening();
    if (step_ == Step::creating) {
        session_ = results.value(QStringLiteral("session_handle")).toString();
        if (code != 0 || session_.isEmpty()) return finish(false);
        watchSession(true);
        const QString token = QStringLiteral("morvane%1").arg(++tokens_);
        const QList<PortalShortcut> shortcuts{
            {QString::fromLatin1(kShortcut),
             {{QStringLiteral("description"), description_}, {QStringLiteral("preferred_trigger"), trigger_}}}};
        step_ = Step::binding;
        // The key's signals are listened for before the binding is asked,
        // as the answer is: the bus takes our match before the call that
        // follows it on the same connection, so a press the portal sends
        // once it has bound the key is never missed (listened for only
        // after the answer, the first taps could come before the bus took
        // the match, and were lost).
        listenForKey(true);
        ask(QStringLiteral("BindShortcuts"),
            {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString(),
             QVariantMap{{QStringLiteral("handle_token"), token}}},
            token);
        return;
    }
    if (step_ != Step::binding) return;
    // Held only when the answer names our shortcut with the trigger the
    // desktop gave it; some portals answer without binding anything.
    bool bound = false;
    if (code == 0) {
        const auto list = qdbus_cast<QList<PortalShortcut>>(results.value(QStringLiteral("shortcuts")));
        for (const auto& shortcut : list)
            bound = bound || (shortcut.id == QLatin1String(kShortcut) &&
                              !shortcut.properties.value(QStringLiteral("trigger_description")).toString().isEmpty());
    }
    finish(bound);
}

void PortalHotkey::finish(bool held) {
    if (!held) {
        auto later = std::move(later_);
        release();
        if (later) later(false);
        return;
    }
    step_ = Step::bound;
    // Kept: a loss of the key later is said through it too.
    auto later = later_;
    if (later) later(true);
}

void PortalHotkey::closed(const QVariantMap&) {
    if (session_.isEmpty()) return;
    // The portal closed it: there is nothing left to close.
    watchSession(false);
    session_.clear();
    lose(HotkeyLoss::sessionClosed);
}

void PortalHotkey::gone() {
    if (step_ == Step::idle) return;
    watchSession(false);
    session_.clear();
    lose(HotkeyLoss::serviceGone);
}

void PortalHotkey::lose(HotkeyLoss why) {
    lastLoss_ = why;
    auto later = std::move(later_);
    release();
    if (later) later(false);
}

void PortalHotkey::release() {
    ++attempt_;
    stopListening();
    later_ = nullptr;
    watcher_.reset();
    // Listened for from the binding's asking on.
    if (step_ == Step::binding || step_ == Step::bound) listenForKey(false);
    key_.reset();
    if (!session_.isEmpty()) {
        watchSession(false);
        bus_.call(QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), session_,
                                                 QString::fromLatin1(kSessionInterface), QStringLiteral("Close")),
                  QDBus::NoBlock);
        session_.clear();
    }
    step_ = Step::idle;
}

void PortalHotkey::activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong, const QVariantMap&) {
    if (step_ != Step::bound || session.path() != session_ || shortcut != QLatin1String(kShortcut)) return;
    if (!key_.pressed(secondsNow())) return;
    std::weak_ptr<bool> alive = alive_;
    main_.post([this, alive] {
        const auto live = alive.lock();
        if (!live || !*live || step_ != Step::bound) return;
        auto run = action;
        if (run) run();
    });
}

void PortalHotkey::deactivated(const QDBusObjectPath& session, const QString& shortcut, qulonglong,
                               const QVariantMap&) {
    if (step_ != Step::bound || session.path() != session_ || shortcut != QLatin1String(kShortcut)) return;
    key_.released(secondsNow());
}

}  // namespace morvane
