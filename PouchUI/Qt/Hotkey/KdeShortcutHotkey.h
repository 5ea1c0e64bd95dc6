#pragma once
// The global hot key through KDE's global shortcut service
// (org.kde.kglobalaccel on the session bus), which KWin runs on a Plasma
// Wayland session: the agent registers one action of its own component,
// sets the key on it and hears the service's globalShortcutPressed, also
// while a Wayland-native window is in front. A key the person gave the
// action in KDE's settings is kept over the agent's, across the agent's
// runs, and so is a shortcut they cleared there (the action is held with
// no key: nothing opens the card from the keyboard until they give it
// one); letting go leaves the action and its key in the settings. A key
// the service gives to another action is refused (keyTaken says so). The
// service may have to be started first, and may hang: its calls never hold
// up the main thread, so the answer comes later. Presses queue the action
// on the main executor, once for a key held down however often it repeats
// where the service reports releases, and every press where it does not.
// Main thread only.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "PouchUI/Core/Hotkey/HeldKey.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"
#include "model/Async/Executor.h"

namespace morvane {

class KdeShortcutHotkey final : public QObject, public HotkeyHolder {
    Q_OBJECT
public:
    // The desktop's shortcut settings list the key under `programName` and
    // `actionName`. Work is queued on `main`, which must outlive this object.
    KdeShortcutHotkey(Executor& main, QDBusConnection bus, QString programName, QString actionName);
    ~KdeShortcutHotkey() override;

    // Whether the service runs on the bus or the bus can start it.
    static bool answers(const QDBusConnection& bus);

    Answer hold(const HotkeySpec& spec, std::function<void(bool)> later) override;
    void release() override;

    // What a key press does.
    std::function<void()> action = [] {};
    // Told when the person changed the action's key in KDE's settings
    // while it is held.
    std::function<void()> keyChanged;

    // While the key is held: none when the action has the agent's key;
    // the key the person gave it in KDE's settings, as people read keys
    // ("Ctrl+Alt+Super+B"); empty when they cleared it there.
    std::optional<std::string> personalKey() const;
    // Whether the last key asked for was refused because another of KDE's
    // actions holds it, and whether that action is active (its program
    // registered it; KWin takes the key from the windows only then): one
    // only stored from an earlier run of its program is not.
    bool keyTaken() const { return taken_; }
    bool takerActive() const { return takerActive_; }
    // A key as the service numbers it (Qt's key and modifier bits), as
    // people read keys: Ctrl, Alt, Shift, Super, then the key's name.
    static std::string display(int key);

public Q_SLOTS:
    void pressed(const QString& component, const QString& shortcut, qlonglong timestamp);
    void released(const QString& component, const QString& shortcut, qlonglong timestamp);
    void shortcutChanged(const QDBusMessage& message);

private:
    QDBusMessage message(const QString& method, const QList<QVariant>& arguments) const;
    // Runs `then` with the reply's arguments, or with none when the call
    // failed, unless this attempt was given up meanwhile; the first form
    // calls the service's own object.
    void call(const QString& method, const QList<QVariant>& arguments,
              std::function<void(std::optional<QList<QVariant>>)> then);
    void call(const QDBusMessage& message, std::function<void(std::optional<QList<QVariant>>)> then);
    void registered(int key);
    void granted(int key, bool personal, const QList<QVariant>& reply);
    void finish(bool held);
    // The key was refused: learns whether the action that holds it is
    // active, then says no.
    void refusedFor(int key);
    void disconnectPressed();
    // Asks the service whether it reports releases (releasesSent_).
    void learnWhetherReleasesAreSent();

    Executor& main_;
    QDBusConnection bus_;
    QStringList actionId_;  // component, action, and their names
    QString componentPath_;
    bool holding_ = false;
    // Where the service reports releases (its interface says so, or one
    // was heard), its presses while the key is down are repeats; else
    // every press counts.
    HeldKey held_;
    bool releasesSent_ = false;
    bool taken_ = false;
    bool takerActive_ = true;
    bool registered_ = false;  // the action is registered with the service
    std::optional<int> ourKey_;  // the key this object set on the action, once it did
    QList<int> heldKeys_;        // the action's keys while held
    std::uint64_t attempt_ = 0;
    std::function<void(bool)> later_;
    std::shared_ptr<bool> alive_;
};

}  // namespace morvane
