// The portal reading over a real session bus: a stand-in portal serves
// org.freedesktop.portal.Settings from a thread of its own (so the blocking
// call from the main thread is answered), once with ReadOne and once as an
// older portal that only has Read.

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

#include "PouchUI/Qt/Design/LinuxDisplaySettings.h"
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

public Q_SLOTS:
    Q_SCRIPTABLE QDBusVariant ReadOne(const QString& ns, const QString& key) {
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
};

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
    LinuxDisplaySettings settings;
    EXPECT_EQ(settings.portalColorScheme(), 1u);
    portal->scheme = 2;
    EXPECT_EQ(settings.portalColorScheme(), 2u);
    portal->hasReadOne = false;
    portal->scheme = 1;
    EXPECT_EQ(settings.portalColorScheme(), 1u);
    EXPECT_EQ(readDisplayEnvironment(settings).appearance, ColorScheme::dark);
}

TEST(LinuxDisplaySettingsNoPortalTest, NoPortalOnTheBusGivesNone) {
    QDBusConnectionInterface* names = QDBusConnection::sessionBus().interface();
    const QString portal = QStringLiteral("org.freedesktop.portal.Desktop");
    if (names && !names->isServiceRegistered(portal).value() &&
        !names->activatableServiceNames().value().contains(portal)) {
        LinuxDisplaySettings settings;
        EXPECT_EQ(settings.portalColorScheme(), std::nullopt);
    }
    LinuxDisplaySettings nowhere(QStringLiteral("no-such-connection"));
    EXPECT_EQ(nowhere.portalColorScheme(), std::nullopt);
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
    LinuxDisplaySettings settings;
    EXPECT_EQ(settings.portalColorScheme(), std::nullopt);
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
