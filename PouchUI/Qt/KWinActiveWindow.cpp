/*
 * Learns from KWin which process has the active window, by having the compositor run a small
 * script that calls back over D-Bus. start() notes who owns KWin's bus name, exports this object,
 * writes the script to a temporary file and asks KWin to load and then start it. From then on the
 * state changes only in activated(), which the script calls. The destructor unloads the script and
 * withdraws the object.
 */
#include "PouchUI/Qt/KWinActiveWindow.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>

#include <unistd.h>

namespace morvane {

namespace {

constexpr const char* kKWin = "org.kde.KWin";
constexpr const char* kScripting = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kPath = "/dev/morvane/ActiveWindow";
constexpr int kTimeoutMs = 3000;

// KWin 6 names them activeWindow and windowActivated, 5.27 activeClient
// and clientActivated.
QString scriptText(const QString& service) {
    // The script's last line reports once as it starts, so the window already in front is known
    // before any switch. No window, or one without a pid, is sent as pid 0.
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

// The pid in the plugin name keeps two running processes apart, and the destructor unloads by that
// same name.
KWinActiveWindow::KWinActiveWindow(QDBusConnection bus)
    : bus_(std::move(bus)), pluginName_(QStringLiteral("morvane-active-window-%1").arg(::getpid())) {}

KWinActiveWindow::~KWinActiveWindow() {
    if (loaded_) bus_.call(scripting(QStringLiteral("unloadScript"), {pluginName_}), QDBus::Block, kTimeoutMs);
    bus_.unregisterObject(QString::fromLatin1(kPath));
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
    // A D-Bus message carries its sender's unique name, not the well-known one, so activated()
    // needs this to compare with.
    kwinOwner_ = owner.value();
    if (!bus_.registerObject(QString::fromLatin1(kPath), this, QDBusConnection::ExportAllSlots)) return false;
    // KWin reads the script from a file; ours is private to this user.
    script_ = std::make_unique<QTemporaryFile>(QDir::tempPath() + QStringLiteral("/morvane-active-XXXXXX.js"));
    // KWin opens the file by name from its own process, so buffered text must be flushed before
    // loadScript.
    if (!script_->open() || script_->write(scriptText(bus_.baseService()).toUtf8()) < 0 || !script_->flush())
        return false;
    const QDBusMessage answer = bus_.call(scripting(QStringLiteral("loadScript"), {script_->fileName(), pluginName_}),
                                          QDBus::Block, kTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty() ||
        answer.arguments().first().toInt() < 0)
        return false;
    // Set before the start call, so that the destructor unloads the script even if starting it
    // fails.
    loaded_ = true;
    const QDBusMessage started = bus_.call(scripting(QStringLiteral("start"), {}), QDBus::Block, kTimeoutMs);
    return started.type() == QDBusMessage::ReplyMessage;
}

void KWinActiveWindow::activated(int pid, const QString& resourceClass) {
    // Anyone on the bus could call; only KWin says what is in front.
    if (!calledFromDBus() || message().service() != kwinOwner_) return;
    pid_ = pid > 0 ? std::optional<std::int32_t>(pid) : std::nullopt;
    // The agent's own windows change only pid_: after 500 and then our own pid, otherPid_ is still
    // 500.
    if (pid > 0 && pid != static_cast<int>(::getpid())) {
        otherPid_ = pid;
        otherClass_ = resourceClass.left(256).toStdString();
    }
}

}  // namespace morvane
