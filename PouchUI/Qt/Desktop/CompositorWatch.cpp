/*
 * Tracks whether the compositor selection of the default X11 screen has an owner. The constructor
 * finds the connection and the selection's atom, subscribes through XFixes and takes a first
 * reading; from then on the native event filter keeps the cached answer current and emits
 * `changed` when it flips. `shared` wires that signal to DisplayOptionsNotifier. Where the
 * subscription could not be made, `compositing` queries the server on each call instead.
 */
#include "PouchUI/Qt/Desktop/CompositorWatch.h"

#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"

#include <QCoreApplication>
#include <QGuiApplication>

#include <cstdlib>
#include <string>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

namespace morvane {
namespace {

xcb_connection_t* xcb(void* connection) { return static_cast<xcb_connection_t*>(connection); }

}  // namespace

CompositorWatch& CompositorWatch::shared() {
    static CompositorWatch* watch = [] {
        auto* made = new CompositorWatch;  // parented to the application
        // Every glass host rebuilds for the new look.
        QObject::connect(made, &CompositorWatch::changed, &DisplayOptionsNotifier::shared(),
                         [] { DisplayOptionsNotifier::shared().notify(); });
        return made;
    }();
    return *watch;
}

CompositorWatch::CompositorWatch() : QObject(QCoreApplication::instance()) {
    xcb_connection_t* c = appX11Connection();
    // `connection_` stays null, which `compositing` reads as yes.
    if (!c) return;
    connection_ = c;
    // Each screen has its own selection: screen 0 gives _NET_WM_CM_S0.
    const std::string name = "_NET_WM_CM_S" + std::to_string(appX11DefaultScreen());
    selection_ = internAtom(c, name.c_str());
    if (selection_ == XCB_ATOM_NONE) {
        connection_ = nullptr;
        return;
    }
    if (const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_xfixes_id); ext && ext->present) {
        // XFixes expects a client to negotiate the version before it sends other requests; the
        // reply's contents are not needed, just its arrival.
        if (auto* version = xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr)) {
            std::free(version);
            const xcb_window_t root = appX11Root();
            xcb_xfixes_select_selection_input(c, root, selection_,
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                                  XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
            xcb_flush(c);
            // Also serves as the mark that the watch is on, so it is set after the subscription
            // and stays 0 if any step before failed.
            xfixesEvent_ = ext->first_event;
            QCoreApplication::instance()->installNativeEventFilter(this);
        }
    }
    // Read after subscribing, so a compositor that starts in between is caught by the reading or
    // by an event.
    compositing_ = ownerPresent();
}

bool CompositorWatch::ownerPresent() const {
    return selectionOwner(xcb(connection_), selection_) != XCB_WINDOW_NONE;
}

bool CompositorWatch::compositing() const {
    if (!connection_) return true;
    // Without XFixes nothing tells of a change: ask each time.
    if (xfixesEvent_ == 0) return ownerPresent();
    return compositing_;
}

bool CompositorWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (xfixesEvent_ == 0 || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit marks events sent by another client and is masked off; XFixes codes count from
    // the first event the server assigned.
    if ((event->response_type & 0x7f) != xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != selection_) return false;
    // The owner's window going away or its client closing leaves no owner.
    const bool now = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER &&
                     notify->owner != XCB_WINDOW_NONE;
    // A handover from one compositor to another keeps the answer at yes and emits nothing.
    if (now != compositing_) {
        compositing_ = now;
        Q_EMIT changed(now);
    }
    return false;  // the toolkit watches the same selection for itself
}

}  // namespace morvane
