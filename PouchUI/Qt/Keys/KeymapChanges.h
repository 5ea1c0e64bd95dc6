#pragma once
// The X server's keymap changes, as the toolkit's connection hears them: a
// core MappingNotify (sent to every client) and XKB's notices of a new
// keyboard or a new map (a client that uses XKB, as the toolkit does, hears
// of a new keyboard only through these). One change sends several notices;
// each counts. A listener may also hear of another layout locked in (XKB's
// locked group: a layout switch), which changes no keymap and is not
// counted. Made on first use on the main thread, once the application
// exists; lives as long as the process. Main thread only.

#include <QtCore/QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <map>

namespace morvane {

class KeymapChanges final : public QAbstractNativeEventFilter {
public:
    // Null without an X11 connection.
    static KeymapChanges* shared();

    // How many notices have come: a reading of the keymap taken at one
    // count is current while the count stays.
    std::uint64_t count() const { return count_; }
    enum Heard { keymapOnly, andGroups };
    // `onChange` runs after each notice (with andGroups, also after each
    // change of the locked group), until the id is given back.
    int listen(std::function<void()> onChange, Heard heard = keymapOnly);
    void stopListening(int id);

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    KeymapChanges() = default;
    // Asks the server for XKB's notices (only these events' selection is
    // touched; the toolkit's own stays as it is).
    void selectXkbNotices(void* connection);

    std::uint8_t xkbEvent_ = 0;  // the XKB extension's first event; 0 without it
    std::uint64_t count_ = 0;
    int nextId_ = 1;
    struct Listener {
        std::function<void()> onChange;
        Heard heard = keymapOnly;
    };
    std::map<int, Listener> listeners_;
};

}  // namespace morvane
