#pragma once
// The capture card's window as the card controller sees it: a floating
// panel 560 points wide holding the card view, its drop target and the
// card's four text fields (the secure value field, the plain value field,
// the name field and the certificate bundle's password field). The Qt
// layer implements it on a real X11 window; tests use a recording twin.
//
// Rectangles are y-up screen points (PanelPlacement.h); the one adapter
// that talks to the window system flips them. Secret text never leaves the
// fields except as SecretBytes.

#include <functional>
#include <optional>
#include <string>

#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "model/SecretBytes.h"

namespace morvane {

// A screen rectangle, y-up (origin at the bottom left of the primary screen).
using CardRect = PanelRect;

// The timing curve of an animation.
enum class CardTiming {
    easeOut,
    easeIn,
    linear,
    // The relayout curve: control points (0.3, 1.12) and (0.5, 1.0), which
    // overshoots a little.
    overshoot,
};

// One animation group: the frame and/or the alpha move to these values.
struct CardAnimation {
    std::optional<CardRect> frame;
    std::optional<double> alpha;
    double duration = 0;
    CardTiming timing = CardTiming::easeOut;
    friend bool operator==(const CardAnimation&, const CardAnimation&) = default;
};

// The card's text fields.
enum class CardField { value, plain, name, p12 };

class CardWindow {
public:
    virtual ~CardWindow() = default;

    virtual bool visible() const = 0;
    // Whether the window holds the keyboard.
    virtual bool isKey() const = 0;
    // Takes the keyboard back (after a failure is shown, after a drop).
    virtual void makeKey() = 0;

    virtual CardRect frame() const = 0;
    // Moves and sizes the window at once, with display.
    virtual void setFrame(const CardRect& frame) = 0;
    virtual double alpha() const = 0;
    virtual void setAlpha(double alpha) = 0;
    // Runs one animation group; `done` runs once, on the main thread, when
    // the group has ended (also when a later group replaced it).
    virtual void animate(const CardAnimation& animation, std::function<void()> done) = 0;

    // Shows the window in front of every other, whatever program is
    // active, and gives it the keyboard.
    virtual void orderFront() = 0;
    // Builds everything the first showing would (the system window, the
    // styled and laid out content, the fonts it draws with) while the
    // window stays hidden, so that showing is quick from the first time.
    virtual void prepare() {}
    // Takes the focus from every field and hides the window; it is kept for
    // the next opening.
    virtual void orderOut() = 0;

    // The corner radius of the glass surface; takes effect at once.
    virtual void setRadius(double radius) = 0;

    // Gives the keyboard focus to a field; none: to no field (the keys reach
    // the card through the window's key hook).
    virtual void focus(std::optional<CardField> field) = 0;
    // The text of the secure value field, the plain field or the password
    // field, as secret bytes (empty when the field is empty).
    virtual SecretBytes secretText(CardField field) const = 0;
    // Empties a field as the program does (no typing is reported).
    virtual void clearField(CardField field) = 0;
    // Moves the typed text from one value field to the other and empties
    // the first (toPlain: from the secure field to the plain one). The text
    // stays inside the window's fields.
    virtual void moveTyping(bool toPlain) = 0;
    // The name field's text and whether focusing it selects all of it.
    virtual void setName(const std::string& text, bool selectOnFocus) = 0;
    // Sends the standard paste action to the secure value field; false when
    // nobody handled it.
    virtual bool sendPaste() = 0;
};

}  // namespace morvane
