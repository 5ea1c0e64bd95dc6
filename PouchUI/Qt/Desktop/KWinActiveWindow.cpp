#include "PouchUI/Qt/Desktop/KWinActiveWindow.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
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
    if (loaded_) bus_.call(scripting(QStringLiteral("unloadScript"), {QString::fromLatin1(kPluginName)}),
                           QDBus::Block, kTimeoutMs);
    loaded_ = false;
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
    if (loaded_ || !bus_.isConnected() || !bus_.interface()) return loaded_;
    const auto owner = bus_.interface()->serviceOwner(QString::fromLatin1(kKWin));
    if (!owner.isValid() || owner.value().isEmpty()) return false;
    kwinOwner_ = owner.value();
    registered_ = bus_.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots);
    if (!registered_) return false;
    // A script an agent left behind (one that ended without its shutdown)
    // still runs under our name, calling a bus name that is gone.
    bus_.call(scripting(QStringLiteral("unloadScript"), {QString::fromLatin1(kPluginName)}), QDBus::Block, kTimeoutMs);
    // KWin reads the script from a file; ours is private to this user, in
    // the runtime folder, and goes once KWin runs it.
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty()) return false;
    script_ = std::make_unique<QTemporaryFile>(folder + QStringLiteral("/morvane-active-XXXXXX.js"));
    if (!script_->open() || script_->write(scriptText(bus_.baseService()).toUtf8()) < 0 || !script_->flush()) {
        script_.reset();
        return false;
    }
    const QDBusMessage answer =
        bus_.call(scripting(QStringLiteral("loadScript"), {script_->fileName(), QString::fromLatin1(kPluginName)}),
                  QDBus::Block, kTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty() ||
        answer.arguments().first().toInt() < 0) {
        script_.reset();
        return false;
    }
    loaded_ = true;
    const QDBusMessage started = bus_.call(scripting(QStringLiteral("start"), {}), QDBus::Block, kTimeoutMs);
    return started.type() == QDBusMessage::ReplyMessage;
}

void KWinActiveWindow::activated(int pid, const QString& resourceClass) {
    // Anyone on the bus could call; only KWin says what is in front.
    if (!calledFromDBus() || message().service() != kwinOwner_) return;
    // KWin runs the script: its file is read and goes.
    script_.reset();
    pid_ = pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt;
    if (pid > 0 && pid != static_cast<int>(::getpid())) {
        otherPid_ = pid;
        otherClass_ = resourceClass.left(256).toStdString();
    }
}

}  // namespace morvane
