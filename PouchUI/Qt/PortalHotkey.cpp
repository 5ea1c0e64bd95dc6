/*
 * Holds one global keyboard shortcut through the desktop portal on D-Bus. hold() asks for a
 * session and returns; the portal's reply reaches response(), which binds the shortcut in that
 * session, and the second reply settles the caller's callback through finish(). step_ goes from
 * idle through creating and binding to bound, and tells the signal handlers whether a signal still
 * counts. release() takes it back to idle from whichever step it is in. While bound, activated()
 * passes key presses to the main executor.
 */
#include "PouchUI/Qt/PortalHotkey.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QList>

namespace morvane {

namespace {

constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";
constexpr const char* kSessionInterface = "org.freedesktop.portal.Session";
// The id sent when binding; response() and activated() compare against it to recognise our
// shortcut.
constexpr const char* kShortcut = "tuck-in";
// Milliseconds a blocking call may hold up its thread: the version query and each portal request.
constexpr int kTimeoutMs = 3000;

}  // namespace

// The id goes before the properties on the wire, and the reader below must keep the same order.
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
    // Both the element and the list type must be known to Qt D-Bus before response() can send or
    // read a shortcut list.
    qDBusRegisterMetaType<PortalShortcut>();
    qDBusRegisterMetaType<QList<PortalShortcut>>();
}

// Clearing the flag makes an activation already posted to the main executor return without running
// the action. A hold() still waiting for its answer is dropped without a callback.
PortalHotkey::~PortalHotkey() {
    *alive_ = false;
    release();
}

bool PortalHotkey::answers(const QDBusConnection& bus) {
    if (!bus.isConnected()) return false;
    QDBusMessage get = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                      QStringLiteral("org.freedesktop.DBus.Properties"),
                                                      QStringLiteral("Get"));
    get << QString::fromLatin1(kInterface) << QStringLiteral("version");
    const QDBusMessage reply = bus.call(get, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
    // The property arrives wrapped in a D-Bus variant; a value that isn't a number converts to 0
    // and counts as no.
    return qdbus_cast<QDBusVariant>(reply.arguments().first()).variant().toUInt() >= 1;
}

QString PortalHotkey::trigger(const HotkeySpec& spec) { return QString::fromStdString(portalTrigger(spec)); }

// The portal answers a call through a Request object whose path it makes
// from our bus name and the token we give; the answer is listened for
// before the call, so it can't come first.
bool PortalHotkey::ask(const QString& method, const QList<QVariant>& arguments, const QString& token) {
    // For bus name ":1.42" and token "morvane1" the path ends in "request/1_42/morvane1": the
    // colon goes and dots become underscores. It must equal the path the portal builds, or the
    // answer is missed.
    QString sender = bus_.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    listenFor(QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token));
    QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kService), QString::fromLatin1(kPath),
                                                       QString::fromLatin1(kInterface), method);
    call.setArguments(arguments);
    const QDBusMessage reply = bus_.call(call, QDBus::Block, kTimeoutMs);
    // A reply here only means the request was taken; its outcome comes later as a Response signal.
    if (reply.type() != QDBusMessage::ReplyMessage) {
        stopListening();
        return false;
    }
    return true;
}

void PortalHotkey::listenFor(const QString& requestPath) {
    stopListening();
    requestPath_ = requestPath;
    bus_.connect(QString::fromLatin1(kService), requestPath_, QString::fromLatin1(kRequestInterface),
                 QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
}

// Disconnecting needs the same path as connecting, hence requestPath_; clearing it makes a
// repeated call do nothing.
void PortalHotkey::stopListening() {
    if (requestPath_.isEmpty()) return;
    bus_.disconnect(QString::fromLatin1(kService), requestPath_, QString::fromLatin1(kRequestInterface),
                    QStringLiteral("Response"), this, SLOT(response(uint, QVariantMap)));
    requestPath_.clear();
}

// Whatever was held before is let go first, even if this request is then refused. On refused,
// `later` is never called.
HotkeyHolder::Answer PortalHotkey::hold(const HotkeySpec& spec, std::function<void(bool)> later) {
    release();
    trigger_ = trigger(spec);
    if (trigger_.isEmpty() || !bus_.isConnected()) return Answer::refused;
    // Each token takes a fresh number: from a counter at 0, the request gets 1, the session 2 and
    // the later bind request 3.
    const QString token = QStringLiteral("morvane%1").arg(++tokens_);
    const QVariantMap options{{QStringLiteral("handle_token"), token},
                              {QStringLiteral("session_handle_token"), QStringLiteral("morvane%1").arg(++tokens_)}};
    step_ = Step::creating;
    if (!ask(QStringLiteral("CreateSession"), {options}, token)) {
        step_ = Step::idle;
        return Answer::refused;
    }
    later_ = std::move(later);
    return Answer::later;
}

void PortalHotkey::response(uint code, const QVariantMap& results) {
    stopListening();
    if (step_ == Step::creating) {
        // Stored before the code is checked, so that a failure ending in release() still closes a
        // session the portal named.
        session_ = results.value(QStringLiteral("session_handle")).toString();
        if (code != 0 || session_.isEmpty()) return finish(false);
        const QString token = QStringLiteral("morvane%1").arg(++tokens_);
        const QList<PortalShortcut> shortcuts{
            {QString::fromLatin1(kShortcut),
             {{QStringLiteral("description"), description_}, {QStringLiteral("preferred_trigger"), trigger_}}}};
        step_ = Step::binding;
        if (!ask(QStringLiteral("BindShortcuts"),
                 {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts), QString(),
                  QVariantMap{{QStringLiteral("handle_token"), token}}},
                 token))
            finish(false);
        return;
    }
    // An answer that arrives when nothing is being bound is ignored.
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
    // Taken out first because release() clears later_. It is called last, when the state is
    // settled, since the callback may call hold() again.
    auto later = std::move(later_);
    later_ = nullptr;
    if (held) {
        step_ = Step::bound;
        bus_.connect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                     QStringLiteral("Activated"), this,
                     SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    } else {
        release();
    }
    if (later) later(held);
}

void PortalHotkey::release() {
    stopListening();
    later_ = nullptr;
    // Only finish() subscribes to Activated, and only on reaching bound, so this test must come
    // before step_ is reset.
    if (step_ == Step::bound)
        bus_.disconnect(QString::fromLatin1(kService), QString::fromLatin1(kPath), QString::fromLatin1(kInterface),
                        QStringLiteral("Activated"), this,
                        SLOT(activated(QDBusObjectPath, QString, qulonglong, QVariantMap)));
    if (!session_.isEmpty()) {
        // Sent without waiting for a reply, so neither release() nor the destructor stalls on the
        // portal.
        bus_.call(QDBusMessage::createMethodCall(QString::fromLatin1(kService), session_,
                                                 QString::fromLatin1(kSessionInterface), QStringLiteral("Close")),
                  QDBus::NoBlock);
        session_.clear();
    }
    step_ = Step::idle;
}

void PortalHotkey::activated(const QDBusObjectPath& session, const QString& shortcut, qulonglong, const QVariantMap&) {
    if (step_ != Step::bound || session.path() != session_ || shortcut != QLatin1String(kShortcut)) return;
    std::weak_ptr<bool> alive = alive_;
    // The shortcut may be released, or this object destroyed, before the posted work runs, so both
    // are checked again then.
    main_.post([this, alive] {
        const auto live = alive.lock();
        if (!live || !*live || step_ != Step::bound) return;
        // Runs a copy, so the callable stays whole even if it replaces `action` or destroys this
        // object.
        auto run = action;
        if (run) run();
    });
}

}  // namespace morvane
