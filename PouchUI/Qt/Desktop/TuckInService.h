#pragma once
// The agent's answer on the session bus to the tuck-in command
// (morvane-tuck-in): the name dev.morvane.Agent with one method, TuckIn,
// that does what the hot key does and nothing else. The session bus is
// this user's own; a caller of another user is still turned away
// (AccessDenied). The caller's user is asked of the bus without waiting:
// the call is answered once the bus has told. Main thread only.

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>

#include <functional>

namespace morvane {

class TuckInService final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "dev.morvane.Agent")
public:
    static constexpr const char* service = "dev.morvane.Agent";
    static constexpr const char* path = "/dev/morvane/Agent";
    static constexpr const char* interface = "dev.morvane.Agent";

    explicit TuckInService(QDBusConnection bus);
    ~TuckInService() override;

    // Takes the name and answers on it; false when the bus is not there or
    // another program holds the name.
    bool start();

    // What TuckIn runs.
    std::function<void()> action;

public Q_SLOTS:
    void TuckIn();

private:
    QDBusConnection bus_;
    bool registered_ = false;
    bool named_ = false;
};

}  // namespace morvane
