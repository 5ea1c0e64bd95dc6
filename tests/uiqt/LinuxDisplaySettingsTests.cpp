// The portal reading over a real session bus: a stand-in portal serves
// org.freedesktop.portal.Settings from a thread of its own, once with
// ReadOne and once as an older portal that only has Read, and once holding
// its answer back: the main thread is never held up waiting for it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QThread>

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"
#include "PouchUI/Qt/Desktop/LinuxDisplaySettings.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

// Answers the appearance's colour scheme; everything else is unknown.
class FakeSettingsPortal : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

public:
    std::atomic<uint> scheme{1};
    std::atomic<bool> hasReadOne{true};
    // While set, answers are held back until the test lets them go.
    std::atomic<bool> holding{false};
    std::atomic<int> held{0};

    // Sends the answers held back (from the portal's thread).
    void letGo() {
        QMetaObject::invokeMethod(this, [this] {
            holding = false;
            for (const QDBusMessage& m : std::exchange(waiting_, {}))
                QDBusConnection(QStringLiteral("fake-settings-portal"))
                    .send(m.createReply(QVariant::fromValue(QDBusVariant(QVariant::fromValue(scheme.load())))));
        });
    }

public Q_SLOTS:
    Q_SCRIPTABLE QDBusVariant ReadOne(const QString& ns, const QString& key) {
        if (holding) {
            setDelayedReply(true);
            waiting_.push_back(message());
            ++held;
            return {};
        }
        if (!hasReadOne) {
            sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"), QStringLiteral("no ReadOne"));
            return {};
        }
        return answer(ns, key);
    }
    Q_SCRIPTABLE QDBusVariant Read(const QString& ns, const QString& key) {
        const QDBusVariant inner = answer(ns, key);
        return QDBusVariant(QVariant::fromValue(inner));  // the older portals' double wrapping
    }

private:
    QDBusVariant answer(const QString& ns, const QString& key) {
        if (ns != QLatin1String("org.freedesktop.appearance") || key != QLatin1String("color-scheme")) {
            sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("not found"));
            return {};
        }
        return QDBusVariant(QVariant::fromValue(scheme.load()));
    }
    std::vector<QDBusMessage> waiting_;
};

// Asks and spins the main loop until the answer is heard; none inside when
// it was not heard.
std::optional<std::optional<std::uint32_t>> askAndHear(PortalColorScheme& portal) {
    std::optional<std::optional<std::uint32_t>> heard;
    portal.ask([&](std::optional<std::uint32_t> scheme) { heard = scheme; });
    testing::spinUntil([&] { return heard.has_value(); });
    return heard;
}

class LinuxDisplaySettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
        thread = std::make_unique<QThread>();
        thread->start();
        portal = new FakeSettingsPortal;
        portal->moveToThread(thread.get());
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-settings-portal");
        ASSERT_TRUE(bus.isConnected());
        ASSERT_TRUE(
            bus.registerObject("/org/freedesktop/portal/desktop", portal, QDBusConnection::ExportScriptableSlots));
        ASSERT_TRUE(bus.registerService("org.freedesktop.portal.Desktop"));
    }
    void TearDown() override {
        if (!thread) return;
        QDBusConnection bus("fake-settings-portal");
        bus.unregisterService("org.freedesktop.portal.Desktop");
        bus.unregisterObject("/org/freedesktop/portal/desktop");
        QDBusConnection::disconnectFromBus("fake-settings-portal");
        portal->deleteLater();
        thread->quit();
        thread->wait();
    }
    std::unique_ptr<QThread> thread;
    FakeSettingsPortal* portal = nullptr;
};

TEST_F(LinuxDisplaySettingsTest, ReadsTheColourSchemeFromNewAndOldPortals) {
    PortalColorScheme portal;
    EXPECT_EQ(askAndHear(portal), std::optional<std::optional<std::uint32_t>>(1u));
    this->portal->scheme = 2;
    EXPECT_EQ(askAndHear(portal), std::optional<std::optional<std::uint32_t>>(2u));
    this->portal->hasReadOne = false;
    this->portal->scheme = 1;
    EXPECT_EQ(askAndHear(portal), std::optional<std::optional<std::uint32_t>>(1u));
    LinuxDisplaySettings settings(1u);
    EXPECT_EQ(readDisplayEnvironment(settings).appearance, ColorScheme::dark);
}

// A portal slow to answer holds up nothing: the question returns at once,
// the answer is heard from the main loop when it comes, and the agent's
// options read meanwhile with what was heard, then read again (and tell
// the hosts) once the answer differs.
TEST_F(LinuxDisplaySettingsTest, APortalSlowToAnswerHoldsUpNeitherTheQuestionNorTheReading) {
    portal->holding = true;
    portal->scheme = 1;  // prefer dark
    PortalColorScheme asker;
    std::optional<std::optional<std::uint32_t>> heard;
    asker.ask([&](std::optional<std::uint32_t> scheme) { heard = scheme; });
    ASSERT_TRUE(testing::spinUntil([&] { return portal->held == 1; }));
    EXPECT_FALSE(heard.has_value()) << "heard before the portal answered";

    int told = 0;
    const auto connection =
        QObject::connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, [&] { ++told; });
    std::vector<std::optional<std::uint32_t>> readWith;
    DesktopDisplayOptions* optionsPtr = nullptr;
    DesktopDisplayOptions options(
        [&] {
            LinuxDisplaySettings source(optionsPtr->portalScheme());
            readWith.push_back(optionsPtr->portalScheme());
            return readDisplayEnvironment(source);
        },
        {}, true);
    optionsPtr = &options;
    // Read while the portal holds back: without its answer (the GTK theme
    // decides).
    options.current();
    ASSERT_EQ(readWith.size(), 1u);
    EXPECT_EQ(readWith[0], std::nullopt);
    ASSERT_TRUE(testing::spinUntil([&] { return portal->held == 3; })) << "asked when made, and at the reading";

    portal->letGo();
    ASSERT_TRUE(testing::spinUntil([&] { return heard.has_value(); }));
    EXPECT_EQ(*heard, std::optional<std::uint32_t>(1u));
    // The answer differs from the reading's: read again, and the hosts told.
    ASSERT_TRUE(testing::spinUntil([&] { return told >= 1; }));
    EXPECT_EQ(options.current().appearance, ColorScheme::dark);
    EXPECT_EQ(readWith.size(), 2u);
    EXPECT_EQ(readWith.back(), std::optional<std::uint32_t>(1u));
    QObject::disconnect(connection);
}

TEST(LinuxDisplaySettingsNoPortalTest, NoPortalOnTheBusGivesNone) {
    QDBusConnectionInterface* names = QDBusConnection::sessionBus().interface();
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    if (names && !names->isServiceRegistered(portal).value() &&
        !names->activatableServiceNames().value().contains(portal)) {
        PortalColorScheme settings;
        EXPECT_EQ(askAndHear(settings), std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt));
    }
    PortalColorScheme nowhere(QStringLiteral("no-such-connection"));
    EXPECT_EQ(askAndHear(nowhere), std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt));
}

TEST(LinuxDisplaySettingsNoPortalTest, APortalThatDoesNotRunIsNotStartedForTheColourScheme) {
    const QByteArray services = qgetenv("MORVANE_TEST_BUS_SERVICES");
    if (services.isEmpty()) GTEST_SKIP() << "needs the test bus's service folder (tests/with-session.sh)";
    // A portal the bus could start, which leaves a mark when it is.
    const std::filesystem::path folder = services.toStdString();
    const std::filesystem::path mark = folder / "portal-started";
    const std::filesystem::path file = folder / "org.freedesktop.portal.Desktop.service";
    {
        std::ofstream out(file);
        out << "[D-BUS Service]\nName=org.freedesktop.portal.Desktop\nExec=/bin/sh -c 'touch " << mark.string()
            << "'\n";
    }
    PortalColorScheme settings;
    EXPECT_EQ(askAndHear(settings), std::optional<std::optional<std::uint32_t>>(std::in_place, std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(mark)) << "the colour scheme started the portal";
    // The bus does start it when asked to: the mark is a true one.
    QDBusMessage start = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                        "org.freedesktop.DBus", "StartServiceByName");
    start << QStringLiteral("org.freedesktop.portal.Desktop") << 0u;
    QDBusConnection::sessionBus().call(start, QDBus::NoBlock);
    EXPECT_TRUE(testing::spinUntil([&] { return std::filesystem::exists(mark); }));
    std::filesystem::remove(file);
    std::filesystem::remove(mark);
    // The bus reads its folder again a moment later; the tests after this
    // one see it without the portal.
    EXPECT_TRUE(testing::spinUntil([] {
        return !QDBusConnection::sessionBus().interface()->activatableServiceNames().value().contains(
            QStringLiteral("org.freedesktop.portal.Desktop"));
    }));
}

}  // namespace
}  // namespace morvane

#include "LinuxDisplaySettingsTests.moc"
