// The hot key through the desktop portal's global shortcuts, against a
// stand-in portal on the private session bus that answers as a desktop
// that binds the key, or as one that answers without binding it, slowly
// (as a portal the bus has to start), or that closes the session or goes
// away afterwards; and the desktop's choice of holder around it.

#include "PouchUI/Qt/Hotkey/PortalHotkey.h"
#include "PouchUI/Qt/Hotkey/DesktopHotkey.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QThread>
#include <QTimer>

#include <mutex>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::spinUntil;

constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

// The portal's side: sessions, bindings and Activated, on a bus
// connection of its own, answering from a thread of its own while the
// agent's side waits for its replies. One for the process, as the
// toolkit keeps its bus connections; each test puts the portal's name on
// the bus while it runs.
class FakePortal final : public QDBusVirtualObject {
public:
    static FakePortal& shared() {
        static auto* portal = new FakePortal();
        return *portal;
    }
    struct Ways {
        bool binds = true;        // the answer names the shortcut with a trigger
        bool slow = false;        // the first call waits until answerNow()
        bool otherPaths = false;  // requests at paths of its own, named in the replies
        bool pressAtOnce = false; // the key pressed as soon as the binding is answered
    };
    void serve(Ways how) {
        {
            std::lock_guard lock(mutex);
            ways = how;
            session_.clear();
            boundSession_.clear();
            asked_.clear();
            closed_.clear();
            waiting_.clear();
        }
        bus.registerService("org.freedesktop.portal.Desktop");
    }
    void serve(bool bindsKeys) { serve(Ways{.binds = bindsKeys}); }
    void stop() { bus.unregisterService("org.freedesktop.portal.Desktop"); }

    // The calls a slow portal holds, and their answers at last.
    int waiting() {
        std::lock_guard lock(mutex);
        return static_cast<int>(waiting_.size());
    }
    void answerNow() {
        QList<QDBusMessage> calls;
        {
            std::lock_guard lock(mutex);
            ways.slow = false;
            calls.swap(waiting_);
        }
        for (const auto& call : calls) handleMessage(call, bus);
    }
    // The desktop ends the session (the person took the shortcut away).
    void closeSession() {
        bus.send(QDBusMessage::createSignal(session(), "org.freedesktop.portal.Session", "Closed") << QVariantMap());
    }

    QString session() {
        std::lock_guard lock(mutex);
        return session_;
    }
    QString boundSession() {
        std::lock_guard lock(mutex);
        return boundSession_;
    }
    QList<PortalShortcut> asked() {
        std::lock_guard lock(mutex);
        return asked_;
    }
    bool closed(const QString& path) {
        std::lock_guard lock(mutex);
        return closed_.contains(path);
    }

    QString introspect(const QString&) const override { return {}; }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        {
            std::lock_guard lock(mutex);
            if (ways.slow) {
                waiting_.append(message);
                return true;
            }
        }
        // The request's path, as the portal makes it: the caller's unique
        // name without its colon and with "_" for ".", then the token.
        QString sender = message.service().mid(1);
        sender.replace('.', '_');
        if (member == "Get") {
            connection.send(message.createReply(QVariant::fromValue(QDBusVariant(1u))));
            return true;
        }
        std::lock_guard lock(mutex);
        if (member == "Close") {
            closed_.append(message.path());
            connection.send(message.createReply());
            return true;
        }
        if (member == "CreateSession" || member == "BindShortcuts") {
            const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().last());
            const QString request =
                ways.otherPaths ? QString("%1/request/elsewhere/%2").arg(kPortalPath).arg(++requests_)
                                : QString("%1/request/%2/%3").arg(kPortalPath, sender, options["handle_token"].toString());
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            QVariantMap results;
            if (member == "CreateSession") {
                // The portal makes the session's path by the same rule.
                session_ = QString("%1/session/%2/%3").arg(kPortalPath, sender,
                                                            options["session_handle_token"].toString());
                results["session_handle"] = session_;
            } else {
                boundSession_ = qdbus_cast<QDBusObjectPath>(message.arguments().at(0)).path();
                asked_ = qdbus_cast<QList<PortalShortcut>>(message.arguments().at(1));
                QList<PortalShortcut> answer;
                if (ways.binds)
                    for (const auto& shortcut : asked_)
                        answer.append({shortcut.id, {{"description", shortcut.properties["description"]},
                                                     {"trigger_description", "Ctrl+Alt+Super+V"}}});
                results["shortcuts"] = QVariant::fromValue(answer);
            }
            // The answer follows the call's reply, as the portal's does; at a
            // path of its own it comes later, after the reply named it and
            // the caller began to listen there (a busy machine has taken
            // over 200 ms between the two).
            QTimer::singleShot(ways.otherPaths ? 1000 : 10, [this, request, results] {
                QDBusMessage response =
                    QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
                response << 0u << results;
                bus.send(response);
                std::unique_lock lock(mutex);
                if (ways.pressAtOnce && results.contains("shortcuts")) {
                    const QString bound = boundSession_;
                    lock.unlock();
                    activate(bound, "tuck-in");
                }
            });
            return true;
        }
        return false;
    }

    void activate(const QString& sessionPath, const QString& id, const char* member = "Activated") {
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, "org.freedesktop.portal.GlobalShortcuts", member);
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << id << qulonglong(0) << QVariantMap();
        bus.send(signal);
    }
    void deactivate(const QString& sessionPath, const QString& id) { activate(sessionPath, id, "Deactivated"); }

    FakePortal() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal")) {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        thread.start();
        moveToThread(&thread);
        bus.registerVirtualObject(kPortalPath, this, QDBusConnection::SubPath);
    }

    Ways ways;
    int requests_ = 0;
    QList<QDBusMessage> waiting_;
    QDBusConnection bus;
    QThread thread;
    std::mutex mutex;
    QString session_;
    QString boundSession_;
    QList<PortalShortcut> asked_;
    QStringList closed_;
};

class PortalHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
        hotkey.action = [this] { ++presses; };
    }
    // Holds the standard key and waits for the portal's answer.
    std::optional<bool> hold() {
        std::optional<bool> answer;
        EXPECT_EQ(hotkey.hold(HotkeySpec::standard(), [&answer](bool held) { answer = held; }),
                  HotkeyHolder::Answer::later);
        spinUntil([&] { return answer.has_value(); }, 10s);
        return answer;
    }

    // Once this returns, every signal the portal sent before has reached
    // the agent's side of the bus and been handled, and whatever that
    // handling posted to the main executor has run: a call to the portal's
    // own connection is answered after the signals it sent earlier, and two
    // turns of the executor run what was queued before each.
    bool portalCaughtUp(FakePortal& portal) {
        QDBusMessage call = QDBusMessage::createMethodCall(portal.bus.baseService(), kPortalPath,
                                                           "org.freedesktop.DBus.Properties", "Get");
        call << QString("org.freedesktop.portal.GlobalShortcuts") << QString("version");
        if (QDBusConnection::sessionBus().call(call, QDBus::Block, 20000).type() != QDBusMessage::ReplyMessage)
            return false;
        for (int turn = 0; turn < 2; ++turn) {
            bool reached = false;
            executor.post([&reached] { reached = true; });
            if (!spinUntil([&] { return reached; }, 20s)) return false;
        }
        return true;
    }

    QtMainExecutor executor;
    PortalHotkey hotkey{executor, QDBusConnection::sessionBus(), "Tuck In"};
    int presses = 0;
};

TEST(TestBus, StartsOnlyTheServicesOfItsOwnFolder) {
    // A desktop portal, keyring or shortcut service installed on this
    // machine is never started by a test.
    const QByteArray folder = qgetenv("MORVANE_TEST_BUS_SERVICES");
    ASSERT_NE(folder, QByteArray()) << "the folder a test may put services in";
    const auto names = QDBusConnection::sessionBus().interface()->activatableServiceNames();
    ASSERT_TRUE(names.isValid());
    for (const QString& name : names.value()) {
        if (name == "org.freedesktop.DBus") continue;
        EXPECT_TRUE(QFile::exists(QString::fromUtf8(folder) + "/" + name + ".service")) << name.toStdString();
    }
}

TEST_F(PortalHotkeyTest, ABindingPortalHoldsTheKeyAndItsActivationRunsTheAction) {
    EXPECT_FALSE(PortalHotkey::onBus(QDBusConnection::sessionBus())) << "no portal on the bus yet";
    FakePortal& portal = FakePortal::shared();
    portal.serve(true);
    EXPECT_TRUE(PortalHotkey::onBus(QDBusConnection::sessionBus()));
    EXPECT_EQ(hold(), std::optional<bool>(true));
    const auto asked = portal.asked();
    const QString session = portal.session();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].properties["preferred_trigger"].toString(), "CTRL+ALT+LOGO+v");
    EXPECT_EQ(asked[0].properties["description"].toString(), "Tuck In");
    EXPECT_EQ(portal.boundSession(), session);

    // Heard by the time the portal's connection answers a call after it.
    portal.activate(session, asked[0].id);
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 1);
    // Another session's shortcut, or another shortcut, is not ours.
    portal.activate(session + "x", asked[0].id);
    portal.activate(session, "other");
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 1);

    hotkey.release();
    EXPECT_TRUE(spinUntil([&] { return portal.closed(session); })) << "the session is closed";
    portal.activate(session, asked[0].id);
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 1) << "a released key does nothing";
    portal.stop();
}

// A key held down: a portal that tells releases says Activated for each of
// its repeats and Deactivated once it is let go. Before it has said
// Deactivated, Activated after a moment's quiet counts (a person's quick
// second tap is never taken for a repeat of a key whose release is not
// told) and a burst of them is a held key; once it has said Deactivated
// the action runs once for a hold, and a key with no news for a while
// counts as let go (a Deactivated the portal lost eats no later tap).
TEST_F(PortalHotkeyTest, AHeldKeyRunsTheActionOnceWhereThePortalTellsReleasesAndEveryTapCounts) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(true);
    EXPECT_EQ(hold(), std::optional<bool>(true));
    const QString session = portal.session();
    // Each tap handled, then a person's pause before the next.
    const auto tap = [&](std::chrono::milliseconds pause) {
        portal.activate(session, "tuck-in");
        ASSERT_TRUE(portalCaughtUp(portal));
        testing::spinFor(pause);
    };
    // Taps from a portal that has told no release yet: each counts.
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(tap(250ms));
    EXPECT_EQ(presses, 3);
    // A burst at once is the key held, however many.
    for (int i = 0; i < 10; ++i) portal.activate(session, "tuck-in");
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 4) << "a burst before any Deactivated";
    portal.deactivate(session, "tuck-in");
    // Now it tells releases: a hold through its repeats runs it once.
    for (int i = 0; i < 5; ++i) portal.activate(session, "tuck-in");
    // Another shortcut's release leaves ours held.
    portal.deactivate(session, "other");
    portal.activate(session, "tuck-in");
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 5);
    portal.deactivate(session, "tuck-in");
    portal.activate(session, "tuck-in");
    portal.deactivate(session, "tuck-in");
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 6) << "a press after the release runs it again";
    // Its Deactivated lost from here on: each tap a second after the last
    // still counts.
    const auto quiet = std::chrono::milliseconds(static_cast<int>(SignalledKey::quietTold * 1000) + 200);
    for (int i = 0; i < 4; ++i) ASSERT_NO_FATAL_FAILURE(tap(quiet));
    EXPECT_EQ(presses, 10) << "a tap after a lost Deactivated was taken for a repeat";
    hotkey.release();
    portal.stop();
}

// A press the portal sends right after its answer (the person already
// holds the keys as the desktop binds them) runs the action: the agent
// listens for the key before it asks for the binding, as it listens for the
// answer before each call, so the bus cannot route the press before it has
// our match.
TEST_F(PortalHotkeyTest, APressSentRightAfterTheBindingIsHeard) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(FakePortal::Ways{.pressAtOnce = true});
    EXPECT_EQ(hold(), std::optional<bool>(true));
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 1);
    hotkey.release();
    portal.stop();
}

TEST_F(PortalHotkeyTest, APortalThatAnswersWithoutTheBindingLeavesTheKeyUnheld) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(false);
    EXPECT_EQ(hold(), std::optional<bool>(false));
    EXPECT_TRUE(spinUntil([&] { return portal.closed(portal.session()); }));
    portal.activate(portal.session(), "tuck-in");
    ASSERT_TRUE(portalCaughtUp(portal));
    EXPECT_EQ(presses, 0);
    portal.stop();
}

TEST_F(PortalHotkeyTest, APortalThatNamesItsOwnRequestPathsIsHeardThere) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(FakePortal::Ways{.otherPaths = true});
    EXPECT_EQ(hold(), std::optional<bool>(true));
    hotkey.release();
    portal.stop();
}

TEST_F(PortalHotkeyTest, ASessionTheDesktopClosesOrAPortalThatGoesAwayLosesTheKeyOnce) {
    FakePortal& portal = FakePortal::shared();
    for (const bool closes : {true, false}) {
        SCOPED_TRACE(closes ? "closed" : "gone");
        portal.serve(true);
        std::vector<bool> answers;
        ASSERT_EQ(hotkey.hold(HotkeySpec::standard(), [&answers](bool held) { answers.push_back(held); }),
                  HotkeyHolder::Answer::later);
        ASSERT_TRUE(spinUntil([&] { return answers.size() == 1; }));
        ASSERT_EQ(answers, std::vector<bool>{true});
        const QString session = portal.session();
        if (closes) portal.closeSession();
        else portal.stop();
        EXPECT_TRUE(spinUntil([&] { return answers.size() == 2; }));
        EXPECT_EQ(answers, (std::vector<bool>{true, false}));
        portal.activate(session, "tuck-in");
        ASSERT_TRUE(portalCaughtUp(portal));
        EXPECT_EQ(presses, 0) << "a lost key does nothing";
        EXPECT_EQ(answers.size(), 2u) << "said once";
        portal.stop();
    }
}

// The desktop's choice on a Wayland session that is not KDE: the portal
// first, the X11 grab meanwhile and after.
class DesktopHotkeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    }
    std::unique_ptr<DesktopHotkey> make() {
        return std::make_unique<DesktopHotkey>(
            executor, Wire::Environment{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "GNOME"}},
            QDBusConnection::sessionBus(), [] { return Language::en; },
            [this](const HotkeySpec& spec) { told.push_back(spec.text()); });
    }
    QtMainExecutor executor;
    std::vector<std::string> told;
};

TEST_F(DesktopHotkeyTest, ASlowPortalLeavesTheKeyWithTheGrabUntilItAnswersAndTellsNobody) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(FakePortal::Ways{.slow = true});
    auto hotkey = make();
    ASSERT_TRUE(hotkey->registerKey(HotkeySpec::standard()));
    // The key is registered while the portal has not answered a thing.
    EXPECT_EQ(hotkey->held(), HotkeyBackend::x11) << "the grab holds the key meanwhile";
    EXPECT_TRUE(told.empty()) << "no notice while the portal may still bind the key";
    ASSERT_TRUE(spinUntil([&] { return portal.waiting() == 1; })) << "the portal was asked";
    EXPECT_EQ(hotkey->held(), HotkeyBackend::x11);

    portal.answerNow();
    EXPECT_TRUE(spinUntil([&] { return hotkey->held() == HotkeyBackend::portal; })) << "the key moves to the portal";
    EXPECT_TRUE(told.empty());

    // The desktop closes the session: back to the grab, and said once.
    portal.closeSession();
    EXPECT_TRUE(spinUntil([&] { return hotkey->held() == HotkeyBackend::x11; }));
    EXPECT_EQ(told, std::vector<std::string>{"ctrl+opt+cmd+v"});
    hotkey.reset();
    portal.stop();
}

TEST_F(DesktopHotkeyTest, APortalThatDoesNotBindTheKeyLeavesItWithTheGrabAndTellsOnce) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(false);
    auto hotkey = make();
    ASSERT_TRUE(hotkey->registerKey(HotkeySpec::standard()));
    EXPECT_TRUE(spinUntil([&] { return told.size() == 1; }));
    EXPECT_EQ(hotkey->held(), HotkeyBackend::x11);
    hotkey.reset();
    portal.stop();
}

}  // namespace
}  // namespace morvane
