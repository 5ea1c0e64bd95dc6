#pragma once
// A round trip through the X server and this program's main loop, in place
// of a guessed wait: after it, every event the X server sent this program
// before now has passed the main loop's event handling (the native event
// filters among it), and whatever that handling posted to the main queue
// has run. What would have happened by then has happened; what has not, a
// longer wait would not bring.
//
// The mark is a property change on a window of the program's own
// connection: the server sends its notice after every event it sent
// earlier, and the main loop handles them in order. Another client's
// requests count once that client has had its answer from the server (an
// XSync): the server has handled them, input faked through XTest among
// them, before it answers.

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include <xcb/xcb.h>

#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane::testing {

namespace xroundtrip {

// A small window of this program's own connection, and a count of the
// notices of one of its properties as the main loop handles them (a native
// event filter, installed for as long as it lives).
class PropertyNotices final : public QAbstractNativeEventFilter {
public:
    PropertyNotices(xcb_connection_t* c, xcb_atom_t atom, std::uint16_t windowClass) : c_(c), atom_(atom) {
        window_ = xcb_generate_id(c);
        const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, appX11Root(), 0, 0, 1, 1, 0, windowClass,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &events);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~PropertyNotices() override {
        if (QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
        xcb_destroy_window(c_, window_);
        xcb_flush(c_);
    }
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* notify = reinterpret_cast<const xcb_property_notify_event_t*>(event);
        if (notify->window == window_ && notify->atom == atom_) ++seen_;
        return false;
    }
    xcb_window_t window() const { return window_; }
    std::uint64_t seen() const { return seen_; }

private:
    xcb_connection_t* c_;
    xcb_atom_t atom_;
    xcb_window_t window_ = XCB_WINDOW_NONE;
    std::uint64_t seen_ = 0;
};

// The marks this program sends itself, each a change of one property.
class Mark {
public:
    explicit Mark(xcb_connection_t* c)
        : c_(c), atom_(internAtom(c, "_MORVANE_TEST_ROUND_TRIP")), notices_(c, atom_, XCB_WINDOW_CLASS_INPUT_ONLY) {}
    // Sends the next mark; the count of marks seen once it has arrived.
    std::uint64_t send() {
        const std::uint32_t value = static_cast<std::uint32_t>(++sent_);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, notices_.window(), atom_, XCB_ATOM_CARDINAL, 32, 1, &value);
        xcb_flush(c_);
        return sent_;
    }
    std::uint64_t seen() const { return notices_.seen(); }

private:
    xcb_connection_t* c_;
    xcb_atom_t atom_;
    PropertyNotices notices_;
    std::uint64_t sent_ = 0;
};

// Counts the events that come back through the main queue, posted last in
// line (low priority: after updates and paints asked for earlier too).
class Queue final : public QObject {
public:
    static constexpr QEvent::Type type = static_cast<QEvent::Type>(QEvent::User + 731);
    std::uint64_t post() {
        QCoreApplication::postEvent(this, new QEvent(type), Qt::LowEventPriority);
        return ++posted_;
    }
    std::uint64_t ran() const { return ran_; }
    bool event(QEvent* e) override {
        if (e->type() != type) return QObject::event(e);
        ++ran_;
        return true;
    }

private:
    std::uint64_t posted_ = 0;
    std::uint64_t ran_ = 0;
};

inline Mark* mark() {
    xcb_connection_t* c = appX11Connection();
    if (!c || !QCoreApplication::instance()) return nullptr;
    static Mark* shared = new Mark(c);  // for the process, as the connection
    return shared;
}

inline Queue* queue() {
    static Queue* shared = new Queue();  // for the process
    return shared;
}

}  // namespace xroundtrip

// The round trip; false without X or when the mark or the main queue did
// not come round within `timeout`. Main thread only.
inline bool xRoundTrip(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    xroundtrip::Mark* mark = xroundtrip::mark();
    if (!mark) return false;
    const std::uint64_t want = mark->send();
    if (!spinUntil([&] { return mark->seen() >= want; }, timeout)) return false;
    // Work posted while the events were handled runs before this.
    xroundtrip::Queue* queue = xroundtrip::queue();
    const std::uint64_t posted = queue->post();
    return spinUntil([&] { return queue->ran() >= posted; }, timeout);
}

// A round trip through the window manager as well, when one runs: it
// answers a request for a new window's frame sizes (_NET_REQUEST_FRAME_
// EXTENTS) only after what it was sent before (a window mapped, focus to
// give back, an activation asked for); then the events its doing sent this
// program have passed the main loop too. Without a window manager (or one
// that does not answer that request) it is xRoundTrip. Main thread only.
inline bool wmRoundTrip(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    if (!xRoundTrip(timeout)) return false;
    xcb_connection_t* c = appX11Connection();
    const xcb_window_t root = appX11Root();
    const xcb_atom_t check = internAtom(c, "_NET_SUPPORTING_WM_CHECK", true);
    const xcb_atom_t request = internAtom(c, "_NET_REQUEST_FRAME_EXTENTS", true);
    const xcb_atom_t extents = internAtom(c, "_NET_FRAME_EXTENTS");
    if (check == XCB_ATOM_NONE || request == XCB_ATOM_NONE || !card32Property(c, root, check, XCB_ATOM_WINDOW))
        return true;
    const std::vector<std::uint32_t> supported =
        card32Values(c, root, internAtom(c, "_NET_SUPPORTED"), XCB_ATOM_ATOM, 4096);
    if (std::find(supported.begin(), supported.end(), request) == supported.end()) return true;

    // The window manager sets the frame sizes on the window that asks.
    xroundtrip::PropertyNotices answer(c, extents, XCB_WINDOW_CLASS_INPUT_OUTPUT);
    xcb_client_message_event_t ask{};
    ask.response_type = XCB_CLIENT_MESSAGE;
    ask.format = 32;
    ask.window = answer.window();
    ask.type = request;
    char bytes[32] = {};
    std::memcpy(bytes, &ask, sizeof ask);
    xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT, bytes);
    xcb_flush(c);
    const bool answered = spinUntil([&] { return answer.seen() > 0; }, timeout);
    return answered && xRoundTrip(timeout);
}

}  // namespace morvane::testing
