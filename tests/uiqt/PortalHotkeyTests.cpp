// The hot key through the desktop portal's global shortcuts, against a
// stand-in portal on the private session bus that answers as a desktop
// that binds the key, or as one that answers without binding it.

#include "PouchUI/Qt/PortalHotkey.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QThread>
#include <QTimer>

#include <mutex>

#include "PouchUI/Qt/QtMainExecutor.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using testing::spinFor;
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
    // Answers as a desktop that binds the key, or as one that does not.
    void serve(bool bindsKeys) {
        {
            std::lock_guard lock(mutex);
            binds = bindsKeys;
            session_.clear();
            boundSession_.clear();
            asked_.clear();
            closed_.clear();
        }
        bus.registerService("org.freedesktop.portal.Desktop");
    }
    void stop() { bus.unregisterService("org.freedesktop.portal.Desktop"); }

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
            const QString request = QString("%1/request/%2/%3").arg(kPortalPath, sender, options["handle_token"].toString());
            connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            QVariantMap results;
            if (member == "CreateSession") {
                session_ = QString("%1/session/%2/%3").arg(kPortalPath, sender,
                                                            options["session_handle_token"].toString());
                results["session_handle"] = session_;
            } else {
                boundSession_ = qdbus_cast<QDBusObjectPath>(message.arguments().at(0)).path();
                asked_ = qdbus_cast<QList<PortalShortcut>>(message.arguments().at(1));
                QList<PortalShortcut> answer;
                if (binds)
                    for (const auto& shortcut : asked_)
                        answer.append({shortcut.id, {{"description", shortcut.properties["description"]},
                                                     {"trigger_description", "Ctrl+Alt+Super+V"}}});
                results["shortcuts"] = QVariant::fromValue(answer);
            }
            // The answer follows the call's reply, as the portal's does.
            QTimer::singleShot(10, [this, request, results] {
                QDBusMessage response =
                    QDBusMessage::createSignal(request, "org.freedesktop.portal.Request", "Response");
                response << 0u << results;
                bus.send(response);
            });
            return true;
        }
        return false;
    }

    void activate(const QString& sessionPath, const QString& id) {
        QDBusMessage signal = QDBusMessage::createSignal(kPortalPath, "org.freedesktop.portal.GlobalShortcuts", "Activated");
        signal << QVariant::fromValue(QDBusObjectPath(sessionPath)) << id << qulonglong(0) << QVariantMap();
        bus.send(signal);
    }

    FakePortal() : bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-portal")) {
        qDBusRegisterMetaType<PortalShortcut>();
        qDBusRegisterMetaType<QList<PortalShortcut>>();
        thread.start();
        moveToThread(&thread);
        bus.registerVirtualObject(kPortalPath, this, QDBusConnection::SubPath);
    }

    bool binds = true;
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
        spinUntil([&] { return answer.has_value(); }, 5s);
        return answer;
    }

    QtMainExecutor executor;
    PortalHotkey hotkey{executor, QDBusConnection::sessionBus(), "Tuck In"};
    int presses = 0;
};

TEST_F(PortalHotkeyTest, ABindingPortalHoldsTheKeyAndItsActivationRunsTheAction) {
    EXPECT_FALSE(PortalHotkey::answers(QDBusConnection::sessionBus())) << "no portal on the bus yet";
    FakePortal& portal = FakePortal::shared();
    portal.serve(true);
    EXPECT_TRUE(PortalHotkey::answers(QDBusConnection::sessionBus()));
    EXPECT_EQ(hold(), std::optional<bool>(true));
    const auto asked = portal.asked();
    const QString session = portal.session();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].properties["preferred_trigger"].toString(), "CTRL+ALT+LOGO+v");
    EXPECT_EQ(asked[0].properties["description"].toString(), "Tuck In");
    EXPECT_EQ(portal.boundSession(), session);

    portal.activate(session, asked[0].id);
    EXPECT_TRUE(spinUntil([&] { return presses == 1; }));
    // Another session's shortcut, or another shortcut, is not ours.
    portal.activate(session + "x", asked[0].id);
    portal.activate(session, "other");
    spinFor(200ms);
    EXPECT_EQ(presses, 1);

    hotkey.release();
    EXPECT_TRUE(spinUntil([&] { return portal.closed(session); })) << "the session is closed";
    portal.activate(session, asked[0].id);
    spinFor(200ms);
    EXPECT_EQ(presses, 1) << "a released key does nothing";
    portal.stop();
}

TEST_F(PortalHotkeyTest, APortalThatAnswersWithoutTheBindingLeavesTheKeyUnheld) {
    FakePortal& portal = FakePortal::shared();
    portal.serve(false);
    EXPECT_EQ(hold(), std::optional<bool>(false));
    EXPECT_TRUE(spinUntil([&] { return portal.closed(portal.session()); }));
    portal.activate(portal.session(), "tuck-in");
    spinFor(200ms);
    EXPECT_EQ(presses, 0);
    portal.stop();
}

}  // namespace
}  // namespace morvane
