#pragma once
// The agent's global hot key on this desktop: the backends SessionHotkey
// chooses from the session (KDE's shortcut service, the desktop portal,
// the X11 grab), made
// the first time a key is registered. A press of the key runs `action` on
// the main executor, whichever backend holds it. Main thread only.

#include <QDBusConnection>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "model/Async/Executor.h"
#include "model/Language.h"
#include "model/Wire.h"

namespace morvane {

class Hotkey;
class KdeShortcutHotkey;
class PortalHotkey;

class DesktopHotkey {
public:
    // `language` names the key's action in the desktop's settings;
    // `tellPerson` shows the notice when the key reaches the agent only
    // from X11 windows.
    DesktopHotkey(Executor& main, Wire::Environment environment, QDBusConnection bus,
                  std::function<Language()> language, std::function<void(const HotkeySpec&)> tellPerson);
    ~DesktopHotkey();
    DesktopHotkey(const DesktopHotkey&) = delete;
    DesktopHotkey& operator=(const DesktopHotkey&) = delete;

    bool registerKey(const HotkeySpec& spec);
    void unregister();
    void setAction(std::function<void()> action);
    // Told, with whether the key is held now and why it went where it
    // was lost, when after registerKey returned the key moved to another
    // backend, was lost (the grab at a change of keyboard layout, the
    // portal's session closed) or came back, or the person changed it in
    // KDE's settings.
    void setChanged(std::function<void(const HotkeyChange&)> changed);

    // The backend that holds the key; none before a key is held.
    std::optional<HotkeyBackend> held() const;
    // Where KDE's shortcut service holds it: the key the person gave the
    // action in KDE's settings ("Ctrl+Alt+Super+B"), or empty where they
    // cleared it there; none where it holds the agent's key, or another
    // backend holds it.
    std::optional<std::string> kdeKey() const;
    // Whether KDE's shortcut service refused the key because another of
    // its actions holds it, and it holds none of the agent's.
    bool kdeKeyTaken() const;
    // Whether the action that holds it there is active (KWin then takes
    // the key from every window); true where that is not known.
    bool kdeTakerActive() const;

private:
    class X11Holder;
    void choose();

    Executor& main_;
    Wire::Environment environment_;
    QDBusConnection bus_;
    std::function<Language()> language_;
    std::function<void(const HotkeySpec&)> tellPerson_;
    std::function<void()> action_ = [] {};
    std::function<void(const HotkeyChange&)> changed_;
    std::unique_ptr<Hotkey> x11_;
    std::unique_ptr<X11Holder> x11Holder_;
    std::unique_ptr<KdeShortcutHotkey> kde_;
    std::unique_ptr<PortalHotkey> portal_;
    std::unique_ptr<SessionHotkey> session_;
};

}  // namespace morvane
