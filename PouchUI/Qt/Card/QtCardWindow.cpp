// The capture card's window on X11; see QtCardWindow.h.

#include "PouchUI/Qt/Card/QtCardWindow.h"

#include <QApplication>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

#include "PouchUI/Core/Card/CardLayout.h"
#include "PouchUI/Core/ListPanel/PanelPlacement.h"
#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Qt/Capture/DropView.h"
#include "PouchUI/Qt/Card/CardFields.h"
#include "PouchUI/Qt/Card/CardView.h"
#include "PouchUI/Qt/Design/ColorPouchView.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Keys/KeyAdapter.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"
#include "PouchUI/Qt/Desktop/FrontProgram.h"
#include "PouchUI/Qt/Desktop/X11ActiveWindow.h"
#include "PouchUI/Qt/Desktop/X11Pointer.h"

namespace morvane {

namespace {

constexpr double kDiscSize = 22;

// A Bezier segment runs from (0, 0) through two control points to its end, so the last point has
// to be (1, 1) for the animation to land on its end value. The overshoot curve peaks at about
// 1.004 roughly three quarters of the way through, so a 500-pixel move goes some 2 pixels too far
// and then settles back.
QEasingCurve curveOf(CardTiming timing) {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    switch (timing) {
    case CardTiming::linear: return QEasingCurve(QEasingCurve::Linear);
    case CardTiming::easeIn: curve.addCubicBezierSegment({0.42, 0}, {1, 1}, {1, 1}); break;
    case CardTiming::easeOut: curve.addCubicBezierSegment({0, 0}, {0.58, 1}, {1, 1}); break;
    case CardTiming::overshoot: curve.addCubicBezierSegment({0.3, 1.12}, {0.5, 1.0}, {1, 1}); break;
    }
    return curve;
}

SecretBytes secretOf(const QString& text) {
    QByteArray utf8 = text.toUtf8();
    SecretBytes out = SecretBytes::copying(utf8.constData(), static_cast<std::size_t>(utf8.size()));
    // toUtf8() made this array for us alone, so data() does not detach and the wipe hits the very
    // bytes that were copied into `out`.
    secureZero(utf8.data(), static_cast<std::size_t>(utf8.size()));
    return out;
}

// The window's root: the card while it is a card, the pouch disc while it
// flies. It follows the model's `disc` and `showTyping` (which value field
// the card hosts) by building its child again.
class CardRoot : public QWidget {
public:
    using Hooks = std::function<CardHooks()>;
    // Builds the first child at once; later ones follow the model. The root keeps a reference to
    // the model, which must outlive it.
    CardRoot(CardModel& model, Hooks hooks) : model_(model), hooks_(std::move(hooks)) {
        setAttribute(Qt::WA_TranslucentBackground, true);
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        // The build waits for the event loop because the change may come from a click inside the
        // very CardView that build() deletes. With `this` as context, a waiting build is dropped
        // if the root goes first.
        observer_ = model_.observe([this](CardProperty p) {
            if (p == CardProperty::disc || p == CardProperty::showTyping) QTimer::singleShot(0, this, [this] { build(); });
        });
        build();
    }
    // The observer captures `this`, so it has to leave the model before the root is gone.
    ~CardRoot() override { model_.unobserve(observer_); }

private:
    // Replaces the child only when `disc` or `showTyping` differs from what was last built. If
    // both change in one turn, two builds are queued: the first sees both new values and the
    // second returns here without work.
    void build() {
        const bool disc = model_.disc();
        const bool typing = model_.showTyping();
        if (child_ && disc == builtDisc_ && typing == builtTyping_) return;
        // The old child goes before the new one is made, because a CardView hands the controller's
        // fields back as it is deleted and the next view hosts the same fields.
        delete child_;
        builtDisc_ = disc;
        builtTyping_ = typing;
        if (disc) {
            child_ = new ColorPouchView(0, kDiscSize, std::nullopt, this);
        } else {
            // The hooks are asked for anew on each build, so the view gets the value field that
            // suits `showTyping` at this moment.
            auto* view = new CardView(model_, hooks_(), this);
            child_ = view;
        }
        layout()->addWidget(child_);
        // A child made after its parent became visible starts out hidden.
        child_->show();
    }

    CardModel& model_;
    Hooks hooks_;
    std::size_t observer_ = 0;
    // Turns null by itself when the child is deleted, be it by build() or by the parent.
    QPointer<QWidget> child_;
    bool builtDisc_ = false;
    bool builtTyping_ = false;
};

}  // namespace

// One animation group: the channels it moves and what runs when it ends.
struct QtCardWindow::Running {
    // Both pointers turn null once their animation has deleted itself, so a test for null tells
    // whether there is still something to stop.
    QPointer<QVariantAnimation> frame;
    QPointer<QVariantAnimation> alpha;
    // Channels that have neither finished nor been replaced; `done` is due when this reaches 0.
    int remaining = 0;
    std::function<void()> done;
};

// The order matters: the fields are made before the host, since the hooks from makeRoot() hand
// them to the card, and the theme comes last because applying it may build the host again.
QtCardWindow::QtCardWindow(CardController& controller, CardModel& model, Display display)
    : controller_(controller),
      model_(model),
      display_(std::move(display)),
      keys_(KeyAdapter::forDisplay()),
      panel_(makeFloatingPanel(CardController::width, CardLayout::header)) {
    panel_->setWindowTitle("Morvane");
    panel_->setMovableByBackground(true);

    const Words words(model_.language());
    valueOwner_ = std::make_unique<ValueField>(QString::fromStdString(words.t(WordKey::cardPlaceholder)));
    plainOwner_ = std::make_unique<PlainValueField>();
    nameOwner_ = std::make_unique<NameField>(QString::fromStdString(words.t(WordKey::cardNamePlaceholder)));
    p12Owner_.reset(makeSecureField(QString::fromStdString(words.t(WordKey::cardP12Password))));
    // Plain pointers for daily use; the owners above keep the fields alive while card views come
    // and go.
    value_ = valueOwner_.get();
    plain_ = plainOwner_.get();
    name_ = nameOwner_.get();
    p12_ = p12Owner_.get();
    value_->onPaste = [this] { controller_.capturePaste(); };
    value_->onEditorPaste = [this](SecretBytes text) { controller_.editorPaste(std::move(text)); };
    value_->onTooMuchText = [this] { controller_.editorPasteTooLong(); };
    value_->onTyped = [this](int n) { controller_.typed(n); };
    plain_->onTyped = [this](int n) { controller_.typed(n); };
    name_->onChange = [this](const std::string& text) { controller_.nameChanged(text); };

    drop_ = new DropView();
    drop_->onEnter = [this](const DragFacts& facts) { controller_.dragEntered(facts); };
    drop_->onExit = [this] { controller_.dragExited(); };
    drop_->onDrop = [this](Drop drop) { return controller_.handle(std::move(drop)); };
    auto* layout = new QVBoxLayout(drop_);
    layout->setContentsMargins(0, 0, 0, 0);

    // The host gets its own copy of the callback, which may be empty; a default environment then
    // stands in.
    const Display env = display_;
    host_ = std::make_unique<GlassHost>(
        CardLayout::capsuleRadius, [this](SurfaceMode) { return makeRoot(); },
        [env] { return env ? env() : DisplayEnvironment{}; });
    layout->addWidget(host_->container());
    panel_->setContentView(drop_);

    panel_->onKey = [this](const QKeyEvent& k) { return key(k); };
    panel_->onFlags = [this](Qt::KeyboardModifiers m) {
        controller_.handleFlags(m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
                                m.testFlag(Qt::MetaModifier), m.testFlag(Qt::ShiftModifier));
    };
    panel_->onCancel = [this] { controller_.cancel(); };
    panel_->onLostFocus = [this] { lostFocus(); };
    panel_->onPressInside = [this] { controller_.pressedInside(); };
    panel_->onMovedByPerson = [this] { controller_.movedByPerson(); };
    applyTheme();
}

// Stopping an animation early does not send finished(), and the groups are dropped with their
// `done` uncalled, so no callback reaches a window that is going away.
QtCardWindow::~QtCardWindow() {
    for (auto& r : running_) {
        if (r->frame) r->frame->stop();
        if (r->alpha) r->alpha->stop();
    }
    running_.clear();
    // The fields go back to their owners before the view is deleted.
    host_.reset();
}

// Makes a root for the host, which asks again on each rebuild. The hooks only forward to the
// controller, so the view needs to know nothing of it.
QWidget* QtCardWindow::makeRoot() {
    return new CardRoot(model_, [this] {
        CardHooks h;
        h.primary = [this] { controller_.primary(); };
        h.secondary = [this] { controller_.secondary(); };
        h.category = [this](Category c) { controller_.setCategory(c); };
        h.choice = [this](int i) { controller_.setChoice(i); };
        h.kind = [this](ItemKind k) { controller_.setKind(k); };
        h.envMode = [this](EnvMode m) { controller_.setEnvMode(m); };
        h.tickRow = [this](int r) { controller_.tickRow(r); };
        h.toggleTyping = [this] { controller_.toggleTyping(); };
        // The two value fields take turns in one slot. CardRoot builds again when `showTyping`
        // changes, which is what brings the other one in.
        if (model_.showTyping())
            h.valueField = plain_;
        else
            h.valueField = value_;
        h.nameField = name_;
        h.p12Field = p12_;
        return h;
    });
}

// Modifier keys pressed alone are left to onFlags. Without an adapter for this display, the plain
// Qt mapping is used.
bool QtCardWindow::key(const QKeyEvent& k) {
    if (isModifierKey(k.key())) return false;
    return controller_.handleKey(keys_ ? keys_->input(k) : KeyAdapter::fromQtKey(k));
}

// The check waits one turn of the event loop, so that focus has settled. A hidden panel, a panel
// that is active again or an open popup menu does not count as losing the keyboard.
void QtCardWindow::lostFocus() {
    QTimer::singleShot(0, this, [this] {
        if (panel_->isVisible() && !panel_->isActiveWindow() && !QApplication::activePopupWidget())
            controller_.windowDidResignKey();
    });
}

// Sets the environment and rebuilds the host only when something differs, so calling it before
// each showing costs little. The new environment must be set before the rebuild, which reads it.
void QtCardWindow::applyTheme() {
    const DisplayEnvironment display = display_ ? display_() : DisplayEnvironment{};
    ThemeEnvironment env = ThemeScope::of(panel_.get()).withScheme(display.appearance);
    env.language = model_.language();
    env.surfaceMode = display.surfaceMode();
    env.isSnapshot = false;
    if (!(env == ThemeScope::of(panel_.get()))) {
        ThemeScope::set(panel_.get(), env);
        // The host keeps the environment it was built in: build it again.
        if (host_) host_->rebuild();
    }
}

// The controller counts y upwards from the bottom of the primary screen, Qt downwards from its
// top. One flip serves both ways: on a screen 1080 high, a panel at y 100 with height 50 has y 930
// going up, and flipping that gives 100 again.
CardRect QtCardWindow::yUp(const QRect& r) {
    return PanelPlacement::flip(CardRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())},
                                primaryScreenHeight());
}

// Each of the four values is rounded on its own, so a width of 100.4 becomes 100 whatever x is.
QRect QtCardWindow::yDown(const CardRect& rect) {
    const CardRect d = PanelPlacement::flip(rect, primaryScreenHeight());
    return QRect(static_cast<int>(std::lround(d.x)), static_cast<int>(std::lround(d.y)),
                 static_cast<int>(std::lround(d.width)), static_cast<int>(std::lround(d.height)));
}

bool QtCardWindow::visible() const { return panel_->isVisible(); }

bool QtCardWindow::isKey() const { return panel_->isActiveWindow(); }

void QtCardWindow::makeKey() {
    panel_->raise();
    panel_->activateWindow();
}

CardRect QtCardWindow::frame() const { return yUp(panel_->geometry()); }

void QtCardWindow::setFrame(const CardRect& frame) {
    const QRect r = yDown(frame);
    panel_->setGeometry(r);
}

double QtCardWindow::alpha() const { return panel_->windowOpacity(); }

void QtCardWindow::setAlpha(double a) { panel_->setWindowOpacity(a); }

// Takes one channel, frame or alpha, out of each running group. A group that moves both goes from
// 2 remaining to 1 and its `done` waits for the other channel; a group left with 0 is finished
// here.
void QtCardWindow::stopChannel(bool frame) {
    for (auto& r : running_) {
        QPointer<QVariantAnimation>& channel = frame ? r->frame : r->alpha;
        if (!channel) continue;
        QVariantAnimation* a = channel;
        channel = nullptr;
        a->stop();  // finished() is not sent for a stop; the animation deletes itself
        if (--r->remaining == 0 && r->done) {
            // A replaced group ends too, after this call returns.
            QTimer::singleShot(0, this, [done = std::move(r->done)] { done(); });
            r->done = nullptr;
        }
    }
    // Emptied groups are removed after the loop, not inside it. As their `done` is only queued
    // above, no callback can change the list while it is being walked.
    std::erase_if(running_, [](const auto& r) { return r->remaining == 0; });
}

// Starts one group that moves the frame, the alpha or both, taking over those channels from
// earlier groups. `done` runs once, when the last channel has finished or been replaced.
void QtCardWindow::animate(const CardAnimation& animation, std::function<void()> done) {
    auto group = std::make_shared<Running>();
    group->done = std::move(done);
    // The duration is in seconds, so 0.25 gives 250 ms.
    const int ms = static_cast<int>(std::lround(animation.duration * 1000));
    const QEasingCurve curve = curveOf(animation.timing);
    // The connections hold the group weakly; `running_` owns it. Once a group is out of the list,
    // a late end finds nothing to do.
    std::weak_ptr<Running> weak = group;
    auto ended = [this, weak] {
        auto g = weak.lock();
        if (!g) return;
        if (--g->remaining == 0) {
            // The callback is moved out and the group erased before the call, because `done` may
            // start another animation and so change `running_`.
            auto fn = std::move(g->done);
            g->done = nullptr;
            std::erase(running_, g);
            if (fn) fn();
        }
    };
    if (animation.frame) {
        // Stopping comes before reading the start value, so a replaced animation hands over at the
        // place where the panel stands now, without a jump.
        stopChannel(true);
        auto* a = new QVariantAnimation(this);
        a->setStartValue(QRectF(yDown(frame())));
        a->setEndValue(QRectF(yDown(*animation.frame)));
        a->setDuration(ms);
        a->setEasingCurve(curve);
        connect(a, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& v) { panel_->setGeometry(v.toRectF().toRect()); });
        connect(a, &QVariantAnimation::finished, this, ended);
        group->frame = a;
        ++group->remaining;
    }
    if (animation.alpha) {
        stopChannel(false);
        auto* a = new QVariantAnimation(this);
        a->setStartValue(panel_->windowOpacity());
        a->setEndValue(*animation.alpha);
        a->setDuration(ms);
        a->setEasingCurve(curve);
        connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) { panel_->setWindowOpacity(v.toDouble()); });
        connect(a, &QVariantAnimation::finished, this, ended);
        group->alpha = a;
        ++group->remaining;
    }
    // With nothing to move, `done` is still queued rather than called here, so the caller does not
    // get it in the middle of its own call.
    if (group->remaining == 0) {
        if (group->done) QTimer::singleShot(0, this, std::move(group->done));
        return;
    }
    // Both channels are counted and the group is listed before either starts: an animation of 0 ms
    // can finish inside start(), and `ended` must then find the full count and the group in the
    // list.
    running_.push_back(group);
    if (group->frame) group->frame->start(QAbstractAnimation::DeleteWhenStopped);
    if (group->alpha) group->alpha->start(QAbstractAnimation::DeleteWhenStopped);
}

// The key mapping and theme may have changed while the panel was hidden, so both are brought up to
// date before it shows.
void QtCardWindow::orderFront() {
    if (keys_) keys_->refresh();
    applyTheme();
    panel_->showPanel();
}

void QtCardWindow::prepare() {
    if (keys_) keys_->refresh();
    applyTheme();
    panel_->prepare();
}

// Ends both channels first, so no animation goes on moving or fading a hidden panel. Their `done`
// callbacks still run, on the next turn of the event loop, when the panel is already hidden.
void QtCardWindow::orderOut() {
    stopChannel(true);
    stopChannel(false);
    // Focus is cleared only if it lies in this panel; other windows of the program keep theirs.
    if (QWidget* f = QApplication::focusWidget(); f && f->window() == panel_.get()) f->clearFocus();
    panel_->hide();
}

void QtCardWindow::setRadius(double radius) {
    if (host_->radius() != radius) host_->setRadius(radius);
}

QWidget* QtCardWindow::fieldOf(CardField field) const {
    switch (field) {
    case CardField::value: return value_;
    case CardField::plain: return plain_;
    case CardField::name: return name_;
    case CardField::p12: return p12_;
    }
    return nullptr;
}

// Without a field, the panel itself takes the focus, so that no text field receives the typing.
void QtCardWindow::focus(std::optional<CardField> field) {
    if (!field) {
        if (QWidget* f = QApplication::focusWidget(); f && f->window() == panel_.get()) f->clearFocus();
        panel_->setFocus(Qt::OtherFocusReason);
        return;
    }
    fieldOf(*field)->setFocus(Qt::OtherFocusReason);
}

SecretBytes QtCardWindow::secretText(CardField field) const {
    switch (field) {
    case CardField::value: return secretOf(value_->text());
    case CardField::plain: return secretOf(plain_->text());
    case CardField::name: return secretOf(name_->text());
    case CardField::p12: return secretOf(p12_->text());
    }
    return SecretBytes();
}

void QtCardWindow::clearField(CardField field) {
    switch (field) {
    case CardField::value: value_->clear(); return;
    case CardField::plain: plain_->setText(QString()); return;
    case CardField::name: name_->setText(QString()); return;
    case CardField::p12: p12_->setText(QString()); return;
    }
}

// Carries the typed text from one value field to the other and empties the source, so only one of
// them holds it. Which field is on show is not changed here; that follows the model's
// `showTyping`.
void QtCardWindow::moveTyping(bool toPlain) {
    if (toPlain) {
        plain_->setText(value_->text());
        value_->clear();
    } else {
        value_->setContent(plain_->text());
        plain_->setText(QString());
    }
}

void QtCardWindow::setName(const std::string& text, bool selectOnFocus) {
    const QString q = QString::fromStdString(text);
    // An equal text is not set again, so a name that comes back unchanged leaves the field as the
    // person has it.
    if (name_->text() != q) name_->setText(q);
    name_->selectOnFocus = selectOnFocus;
}

// Returns false, with nothing pasted, unless the secure value field is on show in this panel.
// While the plain field takes its place, it has no place in the panel and the window test fails.
bool QtCardWindow::sendPaste() {
    // The secure field's paste reads the clipboard itself, as Ctrl+V does.
    if (!value_->isVisible() || value_->window() != panel_.get() || !value_->onPaste) return false;
    value_->onPaste();
    return true;
}

// The ports keep plain pointers to `timers` and `pasteboard`, so both must outlive them. The other
// ports are asked afresh on each call.
CardPorts liveCardPorts(PouchScheduler& timers, Pasteboard& pasteboard, std::function<DisplayEnvironment()> display) {
    CardPorts ports;
    ports.timers = &timers;
    ports.pasteboard = &pasteboard;
    // Gives no area when there is no screen under the mouse; otherwise the screen's frame with y
    // counted upwards, as the controller expects.
    ports.screenArea = [] {
        if (!screenUnderMouse()) return std::optional<CardRect>();
        return std::optional<CardRect>(QtCardWindow::yUp(screenFrameUnderMouse()));
    };
    ports.reduceMotion = [display] { return display ? display().reduceMotion : false; };
    ports.mouseIsDown = [] { return x11LeftButtonDown(); };
    // Follow the front program from now on, so the card names the program
    // the person was in when the hot key was pressed, not the card itself.
    FrontProgram::startWatching();
    ports.frontApp = [] { return FrontProgram::frontmostOther(); };
    ports.clipboardApp = [] { return X11ActiveWindow::clipboardOwner(); };
    return ports;
}

}  // namespace morvane
