/*
 * Checks how SystemObserver turns D-Bus signals into SystemEvent values, with fake services on the
 * session bus instead of the real logind and screen saver. The fixture opens a second bus
 * connection, claims the service names on it and lets a worker thread answer method calls, while
 * the tests send signals from that connection and collect what the observer's handler receives on
 * the main thread. Since delivery is asynchronous, tests first make sure the subscriptions have
 * reached the bus, then send, then flush with a marker signal before they assert that nothing more
 * came. The last test needs no bus and checks the mapping table alone.
 */
#include "PouchUI/Qt/Desktop/SystemObserver.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QPointer>
#include <QThread>

#include <atomic>
#include <vector>

#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

// The manager's answer, the registered fake object and the observers under test all use this one
// path; if they differed, the session's signals and property reads would no longer meet.
const QString kSession = QStringLiteral("/org/freedesktop/login1/session/_31");

// Plays logind's session object: answers LockedHint.
class FakeSession final : public QDBusVirtualObject {
public:
    // Atomic because the test writes it on the main thread while handleMessage reads it on the
    // worker thread.
    std::atomic<int> lockedHint{0};  // 1 false, 2 true, 0 cannot be read
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // The requested property's name is not looked at: any Get is answered with the hint, so 2
        // gives true and 1 gives false. With 0 the call falls through to the error reply, which is
        // how a test makes the read fail.
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") &&
            message.member() == QLatin1String("Get") && lockedHint != 0) {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(lockedHint == 2))));
            return true;
        }
        // Returning true after an error reply tells QtDBus the message has been dealt with, so it
        // does not send an error of its own.
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, "no"));
        return true;
    }
};

// Plays logind's manager: tells our session's path.
class FakeManager final : public QDBusVirtualObject {
public:
    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        // Both lookups get the same answer, so the tests hold whichever of the two the code under
        // test calls.
        if (message.member() == QLatin1String("GetSessionByPID") || message.member() == QLatin1String("GetSession")) {
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(kSession))));
            return true;
        }
        connection.send(message.createErrorReply(QDBusError::UnknownMethod, "no"));
        return true;
    }
};

// logind and the screen saver on the private bus, as a connection of their
// own that owns their names.
class SystemObserverTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "no session bus";
        // Our blocking calls wait on the main thread: the fake objects
        // answer from a thread of their own.
        worker.start();
        session.moveToThread(&worker);
        manager.moveToThread(&worker);
        // A named connection is separate from sessionBus() and has its own unique name on the bus,
        // so the signals really travel through the bus and the observer can tell their sender
        // apart.
        fake = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-services"));
        ASSERT_TRUE(fake->registerService("org.freedesktop.login1"));
        ASSERT_TRUE(fake->registerService("org.freedesktop.ScreenSaver"));
        ASSERT_TRUE(fake->registerVirtualObject(kSession, &session));
        ASSERT_TRUE(fake->registerVirtualObject("/org/freedesktop/login1", &manager));
    }
    void TearDown() override {
        // The worker has to be finished before the objects are unregistered and destroyed, so that
        // no handler is still running in them. TearDown also runs when an assertion in SetUp
        // failed; quitting a thread that never started does no harm, and a null fake means there
        // is nothing to unregister.
        worker.quit();
        worker.wait();
        if (!fake) return;
        fake->unregisterObject(kSession);
        fake->unregisterObject("/org/freedesktop/login1");
        fake->unregisterService("org.freedesktop.login1");
        fake->unregisterService("org.freedesktop.ScreenSaver");
        fake.reset();
        QDBusConnection::disconnectFromBus("fake-services");
    }

    static QDBusMessage signal(const QString& path, const char* interface, const char* name) {
        return QDBusMessage::createSignal(path, QString::fromLatin1(interface), QString::fromLatin1(name));
    }
    // The assertion leaves only this helper, so a failed send marks the test as failed but the
    // test body goes on. Success means the message was queued, not that it was delivered.
    void emitFrom(QDBusConnection& from, QDBusMessage message) { ASSERT_TRUE(from.send(message)); }

    // A round trip to the bus on this program's connection: the match rules
    // it sent before are in place once the bus answers.
    static bool busRoundTrip() {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered("org.freedesktop.DBus").value();
    }
    // A mark sent through the bus from `from` after its signals: once this
    // program has taken it, the signals `from` sent earlier have been
    // delivered here too (or dropped), in the order they were sent.
    static bool marked(QDBusConnection& from) {
        // Each call uses a fresh name, Mark1, then Mark2 and so on, so a late mark from an earlier
        // call cannot be taken for this one.
        static int next = 0;
        const QString name = QStringLiteral("Mark%1").arg(++next);
        const QString path = QStringLiteral("/org/morvane/test");
        const QString interface = QStringLiteral("org.morvane.test");
        QPointer<QObject> mark = new QObject;  // goes when the mark is taken
        QDBusConnection bus = QDBusConnection::sessionBus();
        // The empty service name accepts the mark from any sender, which lets the impostor's
        // connection be flushed as well. The round trip must come before the send, or the mark
        // could pass the bus before its match rule exists.
        if (!bus.connect(QString(), path, interface, name, mark, SLOT(deleteLater())) || !busRoundTrip()) {
            delete mark;
            return false;
        }
        const bool taken = from.send(QDBusMessage::createSignal(path, interface, name)) &&
                           spinUntil([&] { return mark.isNull(); }, 30s);
        // Still set only when the send failed or the wait ran out; the subscription and the object
        // are then removed here, as deleteLater never ran.
        if (mark) {
            bus.disconnect(QString(), path, interface, name, mark, SLOT(deleteLater()));
            delete mark;
        }
        return taken;
    }

    SystemObserver makeObserver() {
        return SystemObserver(QDBusConnection::sessionBus(), QDBusConnection::sessionBus(), kSession);
    }

    // Declared before the two fakes so that it is destroyed after them, as they belong to this
    // thread.
    QThread worker;
    FakeSession session;
    FakeManager manager;
    // Null until SetUp has opened the connection, which TearDown relies on.
    std::unique_ptr<QDBusConnection> fake;
};

TEST_F(SystemObserverTest, BusSignalsBecomeSystemEvents) {
    SystemObserver observer(QDBusConnection::sessionBus(), QDBusConnection::sessionBus(), kSession);
    std::vector<SystemEvent> seen;
    observer.start([&](SystemEvent e) { seen.push_back(e); });
    EXPECT_TRUE(observer.observing());
    EXPECT_EQ(observer.subscriptions(), 5);
    // The match rules are in place, and a signal of the fake services has
    // come through since.
    ASSERT_TRUE(marked(*fake));

    emitFrom(*fake, signal("/org/freedesktop/login1", Logind::managerInterface, "PrepareForSleep") << true);
    emitFrom(*fake, signal("/org/freedesktop/login1", Logind::managerInterface, "PrepareForSleep") << false);
    emitFrom(*fake, signal(kSession, Logind::sessionInterface, "Lock"));
    emitFrom(*fake, signal(kSession, Logind::sessionInterface, "Unlock"));
    QVariantMap changed{{"Active", false}};
    emitFrom(*fake, signal(kSession, "org.freedesktop.DBus.Properties", "PropertiesChanged")
                        << QString::fromLatin1(Logind::sessionInterface) << changed << QStringList());
    QVariantMap hint{{"LockedHint", true}};
    emitFrom(*fake, signal(kSession, "org.freedesktop.DBus.Properties", "PropertiesChanged")
                        << QString::fromLatin1(Logind::sessionInterface) << hint << QStringList());
    emitFrom(*fake, signal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged") << true);
    emitFrom(*fake, signal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged") << false);

    // Eight signals were sent but seven events are expected: the final ActiveChanged with false
    // yields none. The two PropertiesChanged signals give userSwitched for Active false and the
    // second screenLocked for LockedHint true.
    const std::vector<SystemEvent> want{
        SystemEvent::sleep,        SystemEvent::wake,         SystemEvent::screenLocked, SystemEvent::screenUnlocked,
        SystemEvent::userSwitched, SystemEvent::screenLocked, SystemEvent::screensaver};
    EXPECT_TRUE(spinUntil([&] { return seen.size() >= want.size(); }));
    ASSERT_TRUE(marked(*fake));  // nothing more comes of what was sent
    EXPECT_EQ(seen, want);
}

TEST_F(SystemObserverTest, OtherSessionsAndImpostorsAreIgnored) {
    SystemObserver observer = makeObserver();
    std::vector<SystemEvent> seen;
    observer.start([&](SystemEvent e) { seen.push_back(e); });
    ASSERT_TRUE(busRoundTrip());

    // Another user's session locks.
    emitFrom(*fake, signal("/org/freedesktop/login1/session/_99", Logind::sessionInterface, "Lock"));
    // A program that does not own logind's name sends its signal.
    QDBusConnection impostor = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "impostor");
    emitFrom(impostor, signal("/org/freedesktop/login1", Logind::managerInterface, "PrepareForSleep") << true);
    emitFrom(impostor, signal(kSession, Logind::sessionInterface, "Lock"));
    // Order is kept only per sender, so each connection needs its own mark; one from the fake
    // services would say nothing about the impostor's signals.
    ASSERT_TRUE(marked(*fake));
    ASSERT_TRUE(marked(impostor));
    EXPECT_TRUE(seen.empty());
    QDBusConnection::disconnectFromBus("impostor");
}

TEST_F(SystemObserverTest, StartingTwiceKeepsTheFirstHandlerAndStopEndsDelivery) {
    SystemObserver observer = makeObserver();
    int first = 0;
    int second = 0;
    observer.start([&](SystemEvent) { ++first; });
    observer.start([&](SystemEvent) { ++second; });
    EXPECT_EQ(observer.subscriptions(), 5);
    ASSERT_TRUE(busRoundTrip());
    emitFrom(*fake, signal(kSession, Logind::sessionInterface, "Lock"));
    ASSERT_TRUE(spinUntil([&] { return first == 1; }));
    // Waiting for the count to reach 1 would miss a second delivery still on its way; the mark
    // flushes it out before the count is checked again.
    ASSERT_TRUE(marked(*fake));
    EXPECT_EQ(first, 1);  // one delivery, not two
    EXPECT_EQ(second, 0);

    observer.stop();
    EXPECT_FALSE(observer.observing());
    EXPECT_EQ(observer.subscriptions(), 0);
    emitFrom(*fake, signal(kSession, Logind::sessionInterface, "Lock"));
    // The mark has a subscription of its own, so it still arrives after stop() and shows that the
    // Lock sent before it had its chance to be delivered.
    ASSERT_TRUE(marked(*fake));
    EXPECT_EQ(first, 1);
    observer.stop();  // stopping again does nothing
}

TEST_F(SystemObserverTest, TheSessionPathAndItsLockedHintComeFromLogind) {
    const QDBusConnection bus = QDBusConnection::sessionBus();
    EXPECT_EQ(Logind::sessionPath(bus), std::optional<QString>(kSession));
    session.lockedHint = 2;
    EXPECT_EQ(SessionFacts::screenLocked(bus, kSession), std::optional<bool>(true));
    session.lockedHint = 1;
    EXPECT_EQ(SessionFacts::screenLocked(bus, kSession), std::optional<bool>(false));
    // An error reply must come out as nullopt, not as false, so that an unknown state is not taken
    // for an unlocked screen. A missing session path gives the same result.
    session.lockedHint = 0;  // the property cannot be read
    EXPECT_EQ(SessionFacts::screenLocked(bus, kSession), std::nullopt);
    EXPECT_EQ(SessionFacts::screenLocked(bus, std::nullopt), std::nullopt);
}

TEST(SystemObserverEvents, SignalsMapToEvents) {
    struct Case {
        const char* signal;
        bool argument;
        std::optional<SystemEvent> want;
    };
    // Some signals matter in one direction only: Active counts when false, ActiveChanged when
    // true, and the opposite value maps to no event. PrepareForSleep and LockedHint give an event
    // for either value.
    const Case cases[] = {
        {"PrepareForSleep", true, SystemEvent::sleep},     {"PrepareForSleep", false, SystemEvent::wake},
        {"Lock", true, SystemEvent::screenLocked},         {"Unlock", true, SystemEvent::screenUnlocked},
        {"LockedHint", true, SystemEvent::screenLocked},   {"LockedHint", false, SystemEvent::screenUnlocked},
        {"Active", false, SystemEvent::userSwitched},      {"Active", true, std::nullopt},
        {"ActiveChanged", true, SystemEvent::screensaver}, {"ActiveChanged", false, std::nullopt},
        {"PrepareForShutdown", true, std::nullopt},        {"", true, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SystemObserver::eventFor(c.signal, c.argument), c.want) << c.signal << " " << c.argument;
}

}  // namespace
}  // namespace morvane
