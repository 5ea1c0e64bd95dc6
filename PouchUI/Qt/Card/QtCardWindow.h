#pragma once
// The capture card's window on X11: a floating panel 560 points wide whose
// content is the drop target, holding the glass host, which holds the card
// (or, while it flies, the pouch disc). It turns the controller's y-up
// frames into screen positions, runs its animation groups (frame and alpha
// move independently, so a relayout never stops a fade), offers every key
// press to the controller as the KeyInput the key adapter reads, reports
// modifier changes, Escape and the loss of the keyboard, and owns the
// card's four text fields, whose text leaves them only as SecretBytes.
//
// liveCardPorts() gives the ports the agent hands the controller on X11.

#include <QObject>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "PouchUI/Core/Card/CardController.h"
#include "PouchUI/Core/Card/CardWindow.h"
#include "PouchUI/Core/Design/DisplayEnvironment.h"

class QKeyEvent;
class QVariantAnimation;

namespace morvane {

class DropView;
class FloatingPanel;
class GlassHost;
class KeyAdapter;
class NameField;
class PlainValueField;
class SecureField;
class ValueField;

class QtCardWindow final : public QObject, public CardWindow {
public:
    // Reads the desktop's display options (scheme, contrast) afresh.
    using Display = std::function<DisplayEnvironment()>;

    QtCardWindow(CardController& controller, CardModel& model, Display display = {});
    ~QtCardWindow() override;

    // CardWindow.
    bool visible() const override;
    bool isKey() const override;
    void makeKey() override;
    CardRect frame() const override;
    void setFrame(const CardRect& frame) override;
    double alpha() const override;
    void setAlpha(double alpha) override;
    void animate(const CardAnimation& animation, std::function<void()> done) override;
    void orderFront() override;
    void prepare() override;
    void orderOut() override;
    void setRadius(double radius) override;
    void focus(std::optional<CardField> field) override;
    SecretBytes secretText(CardField field) const override;
    void clearField(CardField field) override;
    void moveTyping(bool toPlain) override;
    void setName(const std::string& text, bool selectOnFocus) override;
    bool sendPaste() override;

    FloatingPanel* panel() const { return panel_.get(); }
    GlassHost* host() const { return host_.get(); }
    ValueField* valueField() const { return value_; }
    NameField* nameField() const { return name_; }
    SecureField* p12Field() const { return p12_; }

    // A screen rectangle (y-down, as Qt gives it) as the controller's
    // y-up rectangle, and back.
    static CardRect yUp(const QRect& rect);
    static QRect yDown(const CardRect& rect);

private:
    struct Running;
    bool key(const QKeyEvent& key);
    void lostFocus();
    void applyTheme();
    QWidget* makeRoot();
    QWidget* fieldOf(CardField field) const;
    void stopChannel(bool frame);

    CardController& controller_;
    CardModel& model_;
    Display display_;
    std::unique_ptr<KeyAdapter> keys_;
    std::unique_ptr<FloatingPanel> panel_;
    DropView* drop_ = nullptr;  // owned by the panel
    std::unique_ptr<GlassHost> host_;
    // The fields live as long as the window; the card view hosts them.
    std::unique_ptr<ValueField> valueOwner_;
    std::unique_ptr<PlainValueField> plainOwner_;
    std::unique_ptr<NameField> nameOwner_;
    std::unique_ptr<SecureField> p12Owner_;
    ValueField* value_ = nullptr;
    PlainValueField* plain_ = nullptr;
    NameField* name_ = nullptr;
    SecureField* p12_ = nullptr;
    std::vector<std::shared_ptr<Running>> running_;
};

// The controller's ports on X11: the screen under the pointer (y-up), the
// desktop's reduce-motion switch, the pointer's left button from the X
// server, the program in front, secure input (nothing to do on X11), the
// given timers and clipboard. The screen lock is the coordinator's to
// connect (`watchLock`), as it owns the system observer.
CardPorts liveCardPorts(PouchScheduler& timers, Pasteboard& pasteboard,
                        std::function<DisplayEnvironment()> display = {});

}  // namespace morvane
