#pragma once
// The window in front on a KDE Wayland session, where XWayland's
// _NET_ACTIVE_WINDOW stays 0 while a Wayland-native window is in front:
// a small KWin script, loaded over D-Bus, reports the process and
// resource class of each window KWin activates back to this object over
// the session bus. Only KWin may report. As the X11 watch does, it keeps
// the last window of another program, so a capture names the program the
// person came from while one of our windows has the focus. Nothing here
// waits for KWin or the bus: every question is sent, and its answer taken
// when it comes, so a KWin that is slow to answer holds up neither the
// agent's start nor its end. Main thread only.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>
#include <QTemporaryFile>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace morvane {

class KWinActiveWindow final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "dev.morvane.ActiveWindow")
public:
    explicit KWinActiveWindow(QDBusConnection bus);
    ~KWinActiveWindow() override;

    // Whether KWin's scripting answers on the bus (asks the bus, and waits).
    static bool answers(const QDBusConnection& bus);
    // Asks KWin, if it runs, to load and run the script; the answers come
    // later. False only when nothing could be asked.
    bool start();
    // Asks KWin to unload the script, without waiting; later reports are
    // not taken.
    void stop();
    // Whether KWin runs the script: its first report came, and stop() was
    // not called.
    bool reporting() const { return reporting_; }

    // The program in front now (none: no window, or one without a process).
    std::optional<std::int32_t> pid() const { return pid_; }
    // The last other program in front, and its window's resource class.
    std::optional<std::int32_t> otherPid() const { return otherPid_; }
    const std::string& otherClass() const { return otherClass_; }

public Q_SLOTS:
    Q_NOREPLY void activated(int pid, const QString& resourceClass);

private:
    void ownerKnown(const QString& owner);
    void load();
    void loadOurs(std::uint64_t attempt);

    QDBusConnection bus_;
    QString kwinOwner_;
    std::unique_ptr<QTemporaryFile> script_;  // until KWin runs it
    bool started_ = false;     // start() asked, stop() not since
    bool registered_ = false;
    bool loadAsked_ = false;   // loadScript went to KWin
    bool reporting_ = false;
    std::uint64_t attempt_ = 0;  // counts start() and stop(): older answers are dropped
    std::optional<std::int32_t> pid_;
    std::optional<std::int32_t> otherPid_;
    std::string otherClass_;
};

}  // namespace morvane
