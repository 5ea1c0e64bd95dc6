#pragma once
// The desktop's display options as the surfaces read them (light or dark,
// contrast, animations): read on first use, not while the agent starts (the
// portal may take its time to answer), then kept until the desktop says one
// of them changed. From the first read on, GSettings and the portal's
// SettingChanged signal are watched. A change drops the kept options at
// once; a burst of changes (a theme switch changes several keys, and the
// portal repeats them) is read again once it settles and told to
// DisplayOptionsNotifier, so the glass hosts rebuild with the new options
// and every surface opened after it has them. The agent's options also ask
// the portal's colour scheme, without waiting (it may be slow to answer):
// once when they are made, and again at each reading; a reading takes the
// last answer heard, and an answer other than the one the kept reading
// took counts as a change. Main thread only.

#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "model/Appearance.h"

namespace morvane {

class DisplayOptionsWatch;
class PortalColorScheme;

class DesktopDisplayOptions final : public QObject {
    Q_OBJECT
public:
    // Reads the options afresh.
    using Read = std::function<DisplayEnvironment()>;
    // How long a burst of changes is given to settle before the hosts hear.
    static constexpr int kSettleMs = 50;

    // `busName` names the Qt bus connection whose portal is followed ("" for
    // the session bus); `asksPortal` has its colour scheme asked as above.
    explicit DesktopDisplayOptions(Read read, QString busName = {}, bool asksPortal = false);
    ~DesktopDisplayOptions() override;
    DesktopDisplayOptions(const DesktopDisplayOptions&) = delete;
    DesktopDisplayOptions& operator=(const DesktopDisplayOptions&) = delete;

    // The agent's, over the desktop's settings and the session bus; it
    // lives as long as the process.
    static DesktopDisplayOptions& shared();

    // The kept options, read first when none are kept (which starts the
    // watching), in the look chosen in the settings.
    DisplayEnvironment current();
    // The look the person chose: light or dark wins over the desktop's,
    // system follows it. A change tells the hosts, so what is drawn
    // already is drawn again in it.
    void setAppearance(Appearance chosen);
    // An option may have changed: the kept ones are dropped, and read again
    // and told to the hosts once the burst settles.
    void changed();
    // The desktop's kept options, without reading any (none before the
    // first read and after a change until the next); the chosen look is not
    // applied to them.
    std::optional<DisplayEnvironment> kept() const { return kept_; }
    // The portal's colour scheme as last heard (none: no answer yet, no
    // portal, or the portal is not asked), for the reading to take.
    std::optional<std::uint32_t> portalScheme() const { return portalScheme_; }

Q_SIGNALS:
    // A new reading was taken: the first, or the one after a change.
    void freshReading();

public Q_SLOTS:
    // The portal's SettingChanged signal (the bus only hands signals to
    // public slots).
    void portalSettingChanged(const QDBusMessage& signal);

private:
    void watch();
    void askPortal();

    Read read_;
    QString busName_;
    std::optional<DisplayEnvironment> kept_;
    Appearance chosen_ = Appearance::system;
    bool watching_ = false;
    std::unique_ptr<DisplayOptionsWatch> gsettings_;
    QTimer settle_;
    std::unique_ptr<PortalColorScheme> portal_;  // none when the portal is not asked
    std::optional<std::uint32_t> portalScheme_;
    std::optional<std::uint32_t> keptScheme_;  // the scheme the kept reading took
};

}  // namespace morvane
