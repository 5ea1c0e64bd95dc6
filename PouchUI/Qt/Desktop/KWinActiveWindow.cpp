#include "PouchUI/Qt/Desktop/KWinActiveWindow.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QStandardPaths>

#include <unistd.h>

namespace morvane {

namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kPath = "/dev/morvane/ActiveWindow";
// One agent runs on a desktop: the name is the same for every run, so a
// new one finds the script an old one left.
constexpr const char* kPluginName = "morvane-active-window";
constexpr int kTimeoutMs = 3000;

// KWin 6 names them activeWindow and windowActivated, 5.27 activeClient
// and clientActivated.
QString scriptText(const QString& service) {
    return QStringLiteral(
               "function report(w) {\n"
               "    callDBus(\"%1\", \"%2\", \"dev.morvane.ActiveWindow\", \"activated\",\n"
               "             w && w.pid > 0 ? w.pid : 0, w ? String(w.resourceClass) : \"\");\n"
               "}\n"
               "(workspace.windowActivated || workspace.clientActivated).connect(report);\n"
               "report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);\n")
        .arg(service, QString::fromLatin1(kPath));
}

QDBusMessage scripting(const QString& method, const QList<QVariant>& arguments) {
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(kKWin), QString::fromLatin1(kScripting),
                                                          QString::fromLatin1(kScriptingInterface), method);
    message.setArguments(arguments);
    return message;
}

}  // namespace

KWinActiveWindow::KWinActiveWindow(QDBusConnection bus) : bus_(std::move(bus)) {}

KWinActiveWindow::~KWinActiveWindow() { stop(); }

void KWinActiveWindow::stop() {
    ++attempt_;
    // Sent without waiting, as the hot key's release is: the bus delivers
    // it in order after the load, and a script an agent that ended too soon
    // left running is unloaded by the next one's start.
    if (loadAsked_)
        bus_.call(scripting(QStringLiteral("unloadScript"), {QString::fromLatin1(kPluginName)}), QDBus::NoBlock);
    loadAsked_ = false;
    started_ = false;
    reporting_ = false;
    script_.reset();
    if (registered_) bus_.unregisterObject(QString::fromLatin1(kPath));
    registered_ = false;
}

bool KWinActiveWindow::answers(const QDBusConnection& bus) {
    if (!bus.isConnected() || !bus.interface()) return false;
    const auto registered = bus.interface()->isServiceRegistered(QString::fromLatin1(kKWin));
    return registered.isValid() && registered.value();
}

bool KWinActiveWindow::start() {
    if (started_) return true;
    if (!bus_.isConnected()) return false;
    started_ = true;
    const std::uint64_t attempt = ++attempt_;
    // Who owns KWin's name, asked of the bus: only that connection's
    // reports are taken. A KWin that does not run is not started.
    QDBusMessage owner = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    owner << QString::fromLatin1(kKWin);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(owner, kTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        if (attempt != attempt_) return;
        const QDBusMessage reply = pending->reply();
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty())
            ownerKnown(reply.arguments().constFirst().toString());
    });
    return true;
}

void KWinActiveWindow::ownerKnown(const QString& owner) {
    if (owner.isEmpty()) return;
    kwinOwner_ = owner;
    registered_ = bus_.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots);
    if (!registered_) return;
    load();
}

void KWinActiveWindow::load() {
    // KWin reads the script from a file; ours is private to this user, in
    // the runtime folder, and goes once KWin runs it.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) return;
    script_ = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/morvane-active-XXXXXX.js"));
    if (!script_->open() || script_->write(scriptText(bus_.baseService()).toUtf8()) < 0 || !script_->flush()) {
        script_.reset();
        return;
    }
    loadAsked_ = true;
    const std::uint64_t attempt = attempt_;
    // A script an agent left behind (one that ended without its shutdown)
    // still runs under our name, calling a bus name that is gone: unloaded
    // first. KWin lets go of an unloaded script only once it has answered,
    // so ours is loaded after that answer (whatever it says), not queued
    // right behind the unload, where KWin still finds the name taken.
    auto* unloaded = new QDBusPendingCallWatcher(
        bus_.asyncCall(scripting(QStringLiteral("unloadScript"), {QString::fromLatin1(kPluginName)}), kTimeoutMs),
        this);
    connect(unloaded, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        if (attempt != attempt_ || !script_) return;
        loadOurs(attempt);
    });
}

void KWinActiveWindow::loadOurs(std::uint64_t attempt) {
    auto* watcher = new QDBusPendingCallWatcher(
        bus_.asyncCall(scripting(QStringLiteral("loadScript"), {script_->fileName(), QString::fromLatin1(kPluginName)}),
                       kTimeoutMs),
        this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, attempt](QDBusPendingCallWatcher* pending) {
        pending->deleteLater();
        if (attempt != attempt_) return;
        const QDBusMessage answer = pending->reply();
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty() ||
            answer.arguments().first().toInt() < 0) {
            script_.reset();
            return;
        }
        // Loaded: KWin runs it on start, and it reports the window in front.
        bus_.call(scripting(QStringLiteral("start"), {}), QDBus::NoBlock);
    });
}

void KWinActiveWindow::activated(int pid, const QString& resourceClass) {
    // Anyone on the bus could call; only KWin says what is in front.
    if (!started_ || !calledFromDBus() || kwinOwner_.isEmpty() || message().service() != kwinOwner_) return;
    // KWin runs the script: its file is read and goes.
    script_.reset();
    reporting_ = true;
    pid_ = pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt;
    if (pid > 0 && pid != static_cast<int>(::getpid())) {
        otherPid_ = pid;
        otherClass_ = resourceClass.left(256).toStdString();
    }
}

}  // namespace morvane
