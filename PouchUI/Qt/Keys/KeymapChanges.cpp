/*
 * Counts the X server's keymap notices and passes them on to listeners. The first call of shared()
 * makes the one watcher, asks the server for the XKB events and installs it as a native event
 * filter. From then on nativeEventFilter sorts what arrives into a keymap change, a change of the
 * locked group, or neither. A keymap change raises the count, which KeyAdapter compares with the
 * count it noted before its last reading, and runs every listener; a group change runs only those
 * that asked with andGroups.
 */
#include "PouchUI/Qt/Keys/KeymapChanges.h"

#include <QtGui/QGuiApplication>

#include <cstdlib>
#include <utility>
#include <vector>

#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Keys/XcbXkb.h"

#include <xcb/xcb.h>

namespace morvane {

KeymapChanges* KeymapChanges::shared() {
    // The lambda runs once and a null result is kept too: a first call without an X11 connection
    // leaves shared() null for the rest of the process.
    static KeymapChanges* watch = [] {
        xcb_connection_t* c = appX11Connection();
        if (!c) return static_cast<KeymapChanges*>(nullptr);
        auto* made = new KeymapChanges();
        made->selectXkbNotices(c);
        qGuiApp->installNativeEventFilter(made);
        return made;
    }();
    return watch;
}

void KeymapChanges::selectXkbNotices(void* connection) {
    auto* c = static_cast<xcb_connection_t*>(connection);
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(c, &xcb_xkb_id);
    // On each early return xkbEvent_ stays 0, and the filter then reacts to the core MappingNotify
    // alone.
    if (!xkb || !xkb->present) return;
    xcb_generic_error_t* error = nullptr;
    auto* used = xcb_xkb_use_extension_reply(
        c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), &error);
    std::free(error);
    const bool supported = used && used->supported;
    std::free(used);
    if (!supported) return;
    constexpr std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
    constexpr std::uint16_t parts = XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
    xcb_xkb_select_events(c, XCB_XKB_ID_USE_CORE_KBD, events, 0, events, parts, parts, nullptr);
    // Of the state's notices, those of a change of the locked group; the
    // toolkit's choice of the other parts stays.
    xcb_xkb_select_events_details_t details{};
    details.affectState = XCB_XKB_STATE_PART_GROUP_LOCK;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_LOCK;
    // The state event is named neither to clear nor to select whole, so the server reads
    // `details`, where only the bits in affectState change.
    xcb_xkb_select_events_aux(c, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_EVENT_TYPE_STATE_NOTIFY, 0, 0, 0, 0, &details);
    xcb_flush(c);
    xkbEvent_ = xkb->first_event;
}

int KeymapChanges::listen(std::function<void()> onChange, Heard heard) {
    const int id = nextId_++;
    listeners_.emplace(id, Listener{std::move(onChange), heard});
    return id;
}

void KeymapChanges::stopListening(int id) { listeners_.erase(id); }

bool KeymapChanges::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client; without the mask such an event would
    // match no type.
    const std::uint8_t type = event->response_type & 0x7f;
    bool changed = false;
    bool group = false;
    if (type == XCB_MAPPING_NOTIFY) {
        changed = reinterpret_cast<const xcb_mapping_notify_event_t*>(event)->request != XCB_MAPPING_POINTER;
    } else if (xkbEvent_ != 0 && type == xkbEvent_) {
        // Every XKB event carries its kind in the second byte.
        const std::uint8_t kind = reinterpret_cast<const std::uint8_t*>(event)[1];
        changed = kind == XCB_XKB_NEW_KEYBOARD_NOTIFY || kind == XCB_XKB_MAP_NOTIFY;
        // The toolkit hears of the modifiers' state on the same connection.
        group = kind == XCB_XKB_STATE_NOTIFY &&
                (reinterpret_cast<const xcb_xkb_state_notify_event_t*>(event)->changed & XCB_XKB_STATE_PART_GROUP_LOCK);
    }
    if (!changed && !group) return false;
    // Raised before the listeners run, so one that calls KeyAdapter::refresh() already sees a
    // count that differs from its readAt_.
    if (changed) ++count_;
    // A listener may stop listening while it runs.
    std::vector<std::function<void()>> now;
    // Erasing from the map during the loop would break its iterator, hence the copies; a listener
    // stopped by an earlier one in the same round still runs once.
    now.reserve(listeners_.size());
    for (const auto& [id, listener] : listeners_)
        if (changed || listener.heard == andGroups) now.push_back(listener.onChange);
    for (const auto& onChange : now) onChange();
    // False leaves the event to Qt, which needs these notices for its own keymap.
    return false;
}

}  // namespace morvane
