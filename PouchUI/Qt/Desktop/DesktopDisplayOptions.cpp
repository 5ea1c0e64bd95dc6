#include "PouchUI/Qt/Desktop/DesktopDisplayOptions.h"

#include <QDBusConnection>
#include <QLatin1String>
#include <QPointer>

#include "PouchUI/Qt/Desktop/BusService.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsWatch.h"
#include "PouchUI/Qt/Desktop/LinuxDisplaySettings.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"

namespace morvane {
namespace {

constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";

// The portal's settings that the options are read from (the portal passes
// the desktop's own GSettings keys on under their schema's name).
bool readFromPortal(const QString& group, const QString& key) {
    struct Setting {
        const char* group;
        const char* key;
    };
    static constexpr Setting kRead[] = {
        {"org.freedesktop.appearance", "color-scheme"},
        {"org.gnome.desktop.interface", "color-scheme"},
        {"org.gnome.desktop.interface", "gtk-theme"},
        {"org.gnome.desktop.interface", "enable-animations"},
        {"org.gnome.desktop.a11y.interface", "high-contrast"},
    };
    for (const Setting& s : kRead)
        if (group == QLatin1String(s.group) && key == QLatin1String(s.key)) return true;
    return false;
}

}  // namespace

DesktopDisplayOptions::DesktopDisplayOptions(Read read, QString busName, bool asksPortal)
    : read_(std::move(read)), busName_(std::move(busName)) {
    settle_.setSingleShot(true);
    settle_.setInterval(kSettleMs);
    // Read again once the burst settles, so that the hosts rebuild and the
    // tray icon redraws from one new reading.
    connect(&settle_, &QTimer::timeout, this, [this] {
        current();
        DisplayOptionsNotifier::shared().notify();
    });
    if (asksPortal) {
        portal_ = std::make_unique<PortalColorScheme>(busName_);
        askPortal();
    }
}

DesktopDisplayOptions::~DesktopDisplayOptions() {
    if (!watching_) return;
    QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    if (bus.isConnected())
        bus.disconnect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                       QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"),
                       QStringLiteral("ssv"), this, SLOT(portalSettingChanged(QDBusMessage)));
}

DesktopDisplayOptions& DesktopDisplayOptions::shared() {
    static DesktopDisplayOptions* options = nullptr;
    if (!options)
        options = new DesktopDisplayOptions(
            [] {
                LinuxDisplaySettings source(options->portalScheme());
                return readDisplayEnvironment(source);
            },
            {}, true);
    return *options;
}

DisplayEnvironment DesktopDisplayOptions::current() {
    DisplayEnvironment reading;
    if (!kept_) {
        // Watched from before the read: a change while it reads is not
        // missed.
        watch();
        askPortal();
        keptScheme_ = portalScheme_;
        kept_ = read_ ? read_() : DisplayEnvironment{};
        reading = *kept_;
        Q_EMIT freshReading();
    } else {
        reading = *kept_;
    }
    if (chosen_ == Appearance::light) reading.appearance = ColorScheme::light;
    if (chosen_ == Appearance::dark) reading.appearance = ColorScheme::dark;
    return reading;
}

void DesktopDisplayOptions::setAppearance(Appearance chosen) {
    if (chosen == chosen_) return;
    chosen_ = chosen;
    // Before the first reading nothing is drawn yet.
    if (kept_) DisplayOptionsNotifier::shared().notify();
}

void DesktopDisplayOptions::changed() {
    kept_.reset();
    settle_.start();
}

void DesktopDisplayOptions::askPortal() {
    if (!portal_) return;
    QPointer<DesktopDisplayOptions> self(this);
    portal_->ask([self](std::optional<std::uint32_t> scheme) {
        if (!self) return;
        self->portalScheme_ = scheme;
        // Nothing is drawn from a reading that is not kept; one that took
        // another answer is read again.
        if (self->kept_ && self->keptScheme_ != scheme) self->changed();
    });
}

void DesktopDisplayOptions::portalSettingChanged(const QDBusMessage& signal) {
    // Only the portal's own signals arrive here (the bus names their
    // sender); the value is read again the usual way, not taken from it.
    const QList<QVariant> args = signal.arguments();
    if (args.size() < 2) return;
    if (readFromPortal(args.at(0).toString(), args.at(1).toString())) changed();
}

void DesktopDisplayOptions::watch() {
    if (watching_) return;
    watching_ = true;
    gsettings_ = std::make_unique<DisplayOptionsWatch>([this] { changed(); });
    QDBusConnection bus = busName_.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection(busName_);
    // Subscribing asks the bus only; a portal that does not run is not
    // started for it, and one that starts later is heard from then on.
    if (bus.isConnected())
        bus.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                    QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), QStringLiteral("ssv"),
                    this, SLOT(portalSettingChanged(QDBusMessage)));
}

}  // namespace morvane
