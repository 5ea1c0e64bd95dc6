/*
 * Shows one sheet at a time: show() stores the content, builds a glass host whose view reads that
 * stored content, and places the panel; close() takes it down in a fixed order and reports through
 * onClose near the end. The input widgets belong to their QtSheetField objects, not to the view
 * tree, so they are unparented before a tree that holds them goes. A loss of the keyboard ends in
 * resignedKey(), where takeBack_ decides between staying open and closing.
 */
#include "PouchUI/Qt/Sheets/QtSheetPanel.h"

#include <QPointer>
#include <QTimer>

#include "PouchUI/Core/Shell/SystemFacts.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/FloatingPanels/ScreenUnderMouse.h"
#include "PouchUI/Qt/Sheets/SheetViews.h"
#include "PouchUI/Qt/Desktop/X11Focus.h"

namespace morvane {
namespace {

constexpr QSize kFallback(420, 200);

// The live fields a content shows.
std::vector<std::shared_ptr<SheetField>> liveFields(const SheetContent& content) {
    if (const auto* p = std::get_if<PasswordSheet>(&content)) return p->fields;
    if (const auto* e = std::get_if<EditSheet>(&content)) return {e->editor};
    return {};
}

}  // namespace

QtSheetPanel::QtSheetPanel(GlassHost::Environment environment)
    : environment_(std::move(environment)), panel_(makeFloatingPanel(kFallback.width(), kFallback.height())) {
    panel_->setAcceptsKey(true);
    panel_->setKeyOnlyIfNeeded(false);
    // The QPointer turns null once the QObject part of this panel is gone, so a late cancel or
    // focus loss does nothing.
    QPointer<QObject> alive(this);
    panel_->onCancel = [this, alive] {
        if (alive) close();
    };
    panel_->onLostFocus = [this, alive] {
        if (alive) resignedKey();
    };
    // Before a glass host rebuilds its content for new display options, the
    // live fields step out of the old content so they live on in the new.
    connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, this,
            [this] { detachFields(/*forRebuild=*/true); });
}

QtSheetPanel::~QtSheetPanel() {
    // Cleared first, so closing during destruction does not call back into the owner.
    onClose = nullptr;
    close();
}

// Deleting a parent widget deletes its children, and a field deleted that way would take the typed
// text with it. Fields of another implementation, or whose widget is already gone, are skipped.
void QtSheetPanel::detachFields(bool forRebuild) {
    if (!content_) return;
    for (const auto& field : liveFields(*content_)) {
        auto* f = dynamic_cast<QtSheetField*>(field.get());
        if (!f || !f->widget()) continue;
        if (forRebuild) detachForRebuild(f->widget());
        else f->widget()->setParent(nullptr);
    }
}

void QtSheetPanel::show(Language language, SheetContent content) {
    // This reads content_, so it has to run before the new content replaces the old.
    detachFields();
    content_ = std::move(content);
    const SheetContent* shown = &*content_;
    host_ = std::make_unique<GlassHost>(
        kSheetRadius,
        [shown, language, environment = environment_](SurfaceMode mode) {
            QWidget* view = makeSheetView(*shown, language);
            // In the appearance the host is built for, read afresh as the host does.
            ThemeEnvironment env =
                ThemeEnvironment{}.withScheme(environment ? environment().appearance : ColorScheme::light);
            env.language = language;
            env.surfaceMode = mode;
            ThemeScope::set(view, env);
            return view;
        },
        environment_);
    QWidget* container = host_->container();
    ThemeEnvironment env;
    env.language = language;
    ThemeScope::set(container, env);
    resize();
    panel_->setContentView(container);
    const QRect frame = screenFrameUnderMouse();
    const QSize size = panel_->size();
    // On a 1920 × 1080 frame at the origin, a panel 420 wide goes to x = 959 − 210 = 749 and y =
    // 259 (1080 × 0.24 = 259.2, cut).
    panel_->move(frame.center().x() - size.width() / 2,
                 frame.top() + static_cast<int>(frame.height() * 0.24));
    takeBack_.shown(now());
    panel_->showPanel();
    // A window shown again right after it was hidden may not be mapped yet
    // when it asks for the keyboard: ask once more on the next turn.
    QTimer::singleShot(0, panel_.get(), [panel = panel_.get()] {
        if (panel->isVisible() && !panel->isActiveWindow()) panel->takeKey();
    });
    visible_ = true;
}

void QtSheetPanel::resize() {
    if (!host_) return;
    QSize size = kFallback;
    if (QWidget* view = host_->hostingView()) size = sheetViewSize(view);
    const int top = panel_->geometry().top();
    host_->container()->setGeometry(0, 0, size.width(), size.height());
    const int y = visible_ ? top : panel_->geometry().top();
    panel_->setGeometry(panel_->geometry().left(), y, size.width(), size.height());
    panel_->update();
}

void QtSheetPanel::close() {
    if (!visible_) return;
    // Lowered before hide(), because losing the keyboard on the way down may call resignedKey(),
    // which must find the panel already closed instead of closing it again.
    visible_ = false;
    takeBack_.hidden();
    if (QWidget* focused = panel_->focusWidget()) focused->clearFocus();
    panel_->hide();
    // The fields belong to their controller, which empties them next; the
    // rest of the content, and every text shown in it, goes now.
    detachFields();
    panel_->setContentView(nullptr);
    host_.reset();
    SecureInput::releaseIfOurs();
    // Moving out of an optional leaves it engaged, hence the reset() that follows. The local keeps
    // fields and callbacks alive until onClose has returned, while content_ is already empty for
    // whatever the callback does.
    auto content = std::move(content_);
    content_.reset();
    if (onClose) onClose();
    content.reset();
}

bool QtSheetPanel::isKey() const { return panel_->isActiveWindow(); }

void QtSheetPanel::makeKey() { panel_->takeKey(); }

void QtSheetPanel::resignedKey() {
    if (holdOnBlur || staysOnBlur || held >= 1 || !visible_) return;
    const auto window = static_cast<unsigned long>(panel_->winId());
    // A press outside this window is recorded before the loss is judged, so the answer can take it
    // into account; a press inside the panel is not counted.
    if (const auto press = x11focus::lastPress(); press && !x11focus::isWithin(press->window, window))
        takeBack_.pressedElsewhere(press->at);
    switch (takeBack_.lost(x11focus::keyboardWent(window), now())) {
        case KeyboardLossAnswer::takeBack: panel_->takeKey(); break;
        case KeyboardLossAnswer::keep: break;
        case KeyboardLossAnswer::letGo: close(); break;
    }
}

void QtSheetPanel::focus(SheetField& field) {
    if (auto* f = dynamic_cast<QtSheetField*>(&field); f && f->widget()) f->widget()->setFocus(Qt::OtherFocusReason);
}

std::shared_ptr<SheetField> QtSheetPanel::makeField(SheetFieldKind kind, const std::string& placeholder) {
    const QString text = QString::fromStdString(placeholder);
    switch (kind) {
        case SheetFieldKind::secure: return std::make_shared<QtSheetField>(makeSecureField(text));
        case SheetFieldKind::recoveryKey: return std::make_shared<QtSheetField>(makeRecoveryKeyField(text));
        case SheetFieldKind::note: return std::make_shared<QtSheetField>(makeSecretTextView());
    }
    return nullptr;
}

}  // namespace morvane
