/*
 * Turns one request for a hot key into the ways this desktop has to hold it. The first
 * registration works out the order of the backends, makes a holder for each and hands them to a
 * SessionHotkey, which is then reused. The action and the listener are kept here and looked up
 * when a backend reports, so both may be set or replaced before or after that. The session only
 * borrows the holders, so it has to go before them.
 */
#include "PouchUI/Qt/Hotkey/DesktopHotkey.h"

#include <QString>

#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Hotkey/KdeShortcutHotkey.h"
#include "PouchUI/Qt/Hotkey/PortalHotkey.h"
#include "PouchUI/Qt/Hotkey/X11Hotkey.h"

namespace morvane {

// The X11 grab as one of the ways: it answers at once, and later when a
// change of keyboard layout takes the grab away or gives it back, or
// grants a key refused at first.
class DesktopHotkey::X11Holder final : public HotkeyHolder {
public:
    // The callback holds `this`, so the destructor takes it away again; the Hotkey must outlive
    // this holder, which the order of DesktopHotkey's members ensures.
    explicit X11Holder(Hotkey& hotkey) : hotkey_(hotkey) {
        hotkey_.grabChanged = [this](bool grabbed) {
            // Called through a copy, as the listener may itself call hold or release and so
            // replace `later_` while it runs.
            if (auto tell = later_) tell(grabbed);
        };
    }
    ~X11Holder() override { hotkey_.grabChanged = nullptr; }
    // The listener is stored before the key is asked for, so a change of the grab finds the one
    // that belongs to this request.
    Answer hold(const HotkeySpec& spec, std::function<void(bool)> later) override {
        // A refused key stays asked for, and `later` hears when it is granted.
        later_ = std::move(later);
        return hotkey_.registerKey(spec) ? Answer::held : Answer::refused;
    }
    HotkeyLoss lastLoss() const override {
        return hotkey_.lostForNoKey() ? HotkeyLoss::noKeyForLetter : HotkeyLoss::takenByAnother;
    }
    // The listener goes first, so giving up the key is not reported as a loss.
    void release() override {
        later_ = nullptr;
        hotkey_.unregister();
    }

private:
    Hotkey& hotkey_;
    std::function<void(bool)> later_;
};

DesktopHotkey::DesktopHotkey(Executor& main, Wire::Environment environment, QDBusConnection bus,
                             std::function<Language()> language, std::function<void(const HotkeySpec&)> tellPerson)
    : main_(main),
      environment_(std::move(environment)),
      bus_(std::move(bus)),
      language_(std::move(language)),
      tellPerson_(std::move(tellPerson)) {}

DesktopHotkey::~DesktopHotkey() {
    // The chooser lets go of the key through the holders, which go after it.
    session_.reset();
}

// Runs its body once. The session, the order and the translated names stay as they were at the
// first registration, even when the language changes later.
void DesktopHotkey::choose() {
    if (session_) return;
    const HotkeySession session = HotkeySession::of(environment_);
    // Asks whether a backend can be used here at all; for the two on the bus that means asking the
    // bus, while X11 is taken as usable.
    const auto order = hotkeyBackends(session, [this](HotkeyBackend backend) {
        switch (backend) {
            case HotkeyBackend::kdeShortcuts: return KdeShortcutHotkey::answers(bus_);
            case HotkeyBackend::portal: return PortalHotkey::onBus(bus_);
            case HotkeyBackend::x11: return true;
        }
        return false;
    });
    const Words words(language_ ? language_() : Language::en);
    // Made whatever the order says, but it becomes a way only when X11 is in that order.
    x11_ = std::make_unique<Hotkey>(main_);
    // `action_` can be called without a check: it starts as an empty lambda, and setAction puts
    // one in place of an empty function.
    x11_->action = [this] { action_(); };
    x11Holder_ = std::make_unique<X11Holder>(*x11_);
    std::vector<SessionHotkey::Way> ways;
    for (HotkeyBackend backend : order) {
        switch (backend) {
            case HotkeyBackend::kdeShortcuts: {
                kde_ = std::make_unique<KdeShortcutHotkey>(main_, bus_,
                                                           QString::fromStdString(words.t(WordKey::a11yGlyph)),
                                                           QString::fromStdString(words.t(WordKey::tuckIn)));
                kde_->action = [this] { action_(); };
                kde_->keyChanged = [this] {
                    // The person changed the key in KDE's settings: this tells whether a backend
                    // holds it now, with no reason for a loss.
                    if (auto tell = changed_) tell({held().has_value(), std::nullopt});
                };
                ways.push_back({backend, kde_.get()});
                break;
            }
            case HotkeyBackend::portal:
                portal_ = std::make_unique<PortalHotkey>(main_, bus_, QString::fromStdString(words.t(WordKey::tuckIn)));
                portal_->action = [this] { action_(); };
                ways.push_back({backend, portal_.get()});
                break;
            case HotkeyBackend::x11: ways.push_back({backend, x11Holder_.get()}); break;
        }
    }
    session_ = std::make_unique<SessionHotkey>(session, std::move(ways), tellPerson_);
    session_->changed = [this](const HotkeyChange& change) {
        if (auto tell = changed_) tell(change);
    };
}

bool DesktopHotkey::registerKey(const HotkeySpec& spec) {
    choose();
    return session_->registerKey(spec);
}

void DesktopHotkey::unregister() {
    if (session_) session_->unregister();
}

void DesktopHotkey::setAction(std::function<void()> action) { action_ = action ? std::move(action) : [] {}; }

void DesktopHotkey::setChanged(std::function<void(const HotkeyChange&)> changed) { changed_ = std::move(changed); }

std::optional<HotkeyBackend> DesktopHotkey::held() const { return session_ ? session_->held() : std::nullopt; }

// The refusal still counts when the next backend got the key: with KDE refusing and the portal
// holding, this is true.
bool DesktopHotkey::kdeKeyTaken() const { return kde_ && kde_->keyTaken() && held() != HotkeyBackend::kdeShortcuts; }

// Without a KDE holder nothing is known of a taker, which reads as active.
bool DesktopHotkey::kdeTakerActive() const { return !kde_ || kde_->takerActive(); }

std::optional<std::string> DesktopHotkey::kdeKey() const {
    if (!kde_ || held() != HotkeyBackend::kdeShortcuts) return std::nullopt;
    return kde_->personalKey();
}

}  // namespace morvane
