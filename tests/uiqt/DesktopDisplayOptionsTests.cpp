// The display options the surfaces read, kept between reads and read
// again (once, before the hosts hear) when the desktop says one changed:
// through GSettings (its in-memory backend, so nothing of the user's
// desktop is read or changed) and through the portal's SettingChanged
// signal on the test's session bus, sent by a stand-in that takes the
// portal's name after the options were first read and by a client that
// does not own it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "tests/uiqt/GSettingsTestSupport.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {
namespace {

using testing::setGSettingsBool;
using testing::spinFor;
using testing::spinUntil;

// Options over a source the test counts, and the hosts' notices counted.
struct Counted {
    int reads = 0;
    int told = 0;
    int fresh = 0;           // fresh readings announced
    int readsWhenTold = -1;  // the reads made by the time the hosts last heard
    DisplayEnvironment env;
    QMetaObject::Connection connection;
    std::unique_ptr<DesktopDisplayOptions> options;

    explicit Counted(QString busName = {}) {
        connection = QObject::connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, [this] {
            ++told;
            readsWhenTold = reads;
        });
        options = std::make_unique<DesktopDisplayOptions>(
            [this] {
                ++reads;
                return env;
            },
            std::move(busName));
        QObject::connect(options.get(), &DesktopDisplayOptions::freshReading, [this] { ++fresh; });
    }
    ~Counted() { QObject::disconnect(connection); }

    // Long enough for a burst to settle and be told.
    static void settle() { spinFor(std::chrono::milliseconds(DesktopDisplayOptions::kSettleMs * 4)); }
};

TEST(DesktopDisplayOptionsTest, KeptUntilGSettingsChangesThenToldOnceAndReadAgain) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!testing::desktopSchemasInstalled())
        GTEST_SKIP() << "the desktop schemas are not installed";
    setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", false);
    setGSettingsBool("org.gnome.desktop.interface", "enable-animations", true);
    Counted c;
    EXPECT_EQ(c.reads, 0) << "nothing is read before the first use";
    c.env.increaseContrast = false;
    EXPECT_FALSE(c.options->current().increaseContrast);
    EXPECT_FALSE(c.options->current().increaseContrast);
    EXPECT_EQ(c.reads, 1);
    EXPECT_EQ(c.fresh, 1);

    // Two keys change at once (as a desktop's switch does): told once.
    c.env.increaseContrast = true;
    c.env.reduceMotion = true;
    setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", true);
    setGSettingsBool("org.gnome.desktop.interface", "enable-animations", false);
    ASSERT_TRUE(spinUntil([&] { return c.told >= 1; }));
    Counted::settle();
    EXPECT_EQ(c.told, 1);
    // Read again once, before the hosts heard, and announced.
    EXPECT_EQ(c.readsWhenTold, 2);
    EXPECT_EQ(c.fresh, 2);
    const DisplayEnvironment now = c.options->current();
    EXPECT_TRUE(now.increaseContrast);
    EXPECT_TRUE(now.reduceMotion);
    EXPECT_EQ(c.reads, 2);

    // Quiet again: kept, nobody told.
    Counted::settle();
    c.options->current();
    EXPECT_EQ(c.reads, 2);
    EXPECT_EQ(c.told, 1);

    setGSettingsBool("org.gnome.desktop.a11y.interface", "high-contrast", false);
    setGSettingsBool("org.gnome.desktop.interface", "enable-animations", true);
    ASSERT_TRUE(spinUntil([&] { return c.told >= 2; }));
}

// The look chosen in the settings wins over the desktop's (system follows
// it); choosing another tells the hosts once something is drawn, without
// reading the desktop again, and the desktop's own reading stays as it was.
TEST(DesktopDisplayOptionsTest, TheChosenLookWinsOverTheDesktopsAndAChoiceIsTold) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    Counted c;
    c.env.appearance = ColorScheme::light;
    c.options->setAppearance(Appearance::dark);
    EXPECT_EQ(c.reads, 0) << "choosing reads nothing";
    EXPECT_EQ(c.told, 0) << "nothing is drawn before the first reading";
    EXPECT_EQ(c.options->current().appearance, ColorScheme::dark);
    ASSERT_TRUE(c.options->kept());
    EXPECT_EQ(c.options->kept()->appearance, ColorScheme::light) << "the desktop's own reading";

    struct Step {
        Appearance chosen;
        ColorScheme shown;
        int told;
    };
    const Step steps[] = {
        {Appearance::dark, ColorScheme::dark, 0},  // the same choice again
        {Appearance::system, ColorScheme::light, 1},
        {Appearance::light, ColorScheme::light, 2},
        {Appearance::dark, ColorScheme::dark, 3},
    };
    for (const Step& s : steps) {
        c.options->setAppearance(s.chosen);
        EXPECT_EQ(c.told, s.told) << static_cast<int>(s.chosen);
        EXPECT_EQ(c.options->current().appearance, s.shown) << static_cast<int>(s.chosen);
    }
    EXPECT_EQ(c.reads, 1);
}

// The portal's signal, sent from a connection of the test's own.
void sendSettingChanged(const QString& connection, const QString& group, const QString& key) {
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/portal/desktop"),
                                                     QStringLiteral("org.freedesktop.portal.Settings"),
                                                     QStringLiteral("SettingChanged"));
    signal << group << key << QVariant::fromValue(QDBusVariant(QVariant::fromValue(1u)));
    ASSERT_TRUE(QDBusConnection(connection).send(signal));
}

TEST(DesktopDisplayOptionsTest, ThePortalsSignalForAnOptionReadsAgainAndNoOtherSenderIsHeard) {
    if (!QDBusConnection::sessionBus().isConnected()) GTEST_SKIP() << "no session bus";
    const QString portal = QStringLiteral("stand-in-settings-portal");
    const QString stranger = QStringLiteral("stranger-on-the-bus");
    // The tests after this one find no portal on the bus, however it ends.
    struct Leave {
        QString portal, stranger;
        ~Leave() {
            QDBusConnection(portal).unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
            QDBusConnection::disconnectFromBus(portal);
            QDBusConnection::disconnectFromBus(stranger);
        }
    } leave{portal, stranger};
    ASSERT_TRUE(QDBusConnection::connectToBus(QDBusConnection::SessionBus, portal).isConnected());
    ASSERT_TRUE(QDBusConnection::connectToBus(QDBusConnection::SessionBus, stranger).isConnected());

    // The options are read (and the portal followed) before the portal
    // starts, as on a desktop whose portal starts late.
    Counted c;
    c.options->current();
    ASSERT_EQ(c.reads, 1);
    ASSERT_TRUE(QDBusConnection(portal).registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

    struct Case {
        const char* sender;
        const char* group;
        const char* key;
        bool heard;
    };
    const Case cases[] = {
        {"portal", "org.freedesktop.appearance", "color-scheme", true},
        {"portal", "org.gnome.desktop.a11y.interface", "high-contrast", true},
        {"portal", "org.gnome.desktop.interface", "gtk-theme", true},
        {"portal", "org.freedesktop.appearance", "accent-color", false},
        {"portal", "org.gnome.desktop.interface", "font-name", false},
        // Only the portal's own signals: a client can't make the agent's
        // surfaces read and rebuild at will.
        {"stranger", "org.freedesktop.appearance", "color-scheme", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.sender) + " " + k.group + " " + k.key);
        const int told = c.told;
        const int reads = c.reads;
        sendSettingChanged(k.sender == std::string("portal") ? portal : stranger, QString::fromLatin1(k.group),
                           QString::fromLatin1(k.key));
        if (k.heard) {
            EXPECT_TRUE(spinUntil([&] { return c.told == told + 1; }));
            c.options->current();
            EXPECT_EQ(c.reads, reads + 1);
        } else {
            Counted::settle();
            EXPECT_EQ(c.told, told);
            c.options->current();
            EXPECT_EQ(c.reads, reads);
        }
    }
}

}  // namespace
}  // namespace morvane
