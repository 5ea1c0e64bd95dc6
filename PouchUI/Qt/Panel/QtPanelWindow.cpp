// The list panel's window; see QtPanelWindow.h.

#include "PouchUI/Qt/Panel/QtPanelWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPropertyAnimation>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "PouchUI/Core/Panel/PanelLayout.h"
#include "PouchUI/Qt/Panel/PanelSearchField.h"
#include "PouchUI/Qt/Panel/PanelView.h"

namespace morvane {
namespace {

constexpr int kFadeMs = 120;

PanelRect rectOf(const QRect& r) { return PanelRect{double(r.x()), double(r.y()), double(r.width()), double(r.height())}; }

// These keys are kept apart from commands: eventFilter reports them as flags and lets them through
// to the field.
bool isModifierKey(int key) {
    return key == Qt::Key_Control || key == Qt::Key_Alt || key == Qt::Key_Shift || key == Qt::Key_Meta ||
           key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr;
}

}  // namespace

// The controller and the model are held by reference and must outlive the window, whose destructor
// still calls the model. The view is synced once before the resize, so the window starts at the
// size of real content.
QtPanelWindow::QtPanelWindow(PanelController& controller, PanelModel& model, KeyRouter router)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      controller_(controller),
      model_(model),
      router_(std::move(router)),
      view_(new PanelView(model, this)),
      field_(new PanelSearchField()),
      fade_(new QPropertyAnimation(this, "windowOpacity", this)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setWindowTitle("Morvane");
    fade_->setDuration(kFadeMs);
    fade_->setStartValue(0.0);
    fade_->setEndValue(1.0);
    field_->onChange = [this](const std::string& text) { controller_.fieldChanged(text); };
    // The filter puts this window ahead of the field for each key event.
    field_->installEventFilter(this);
    view_->setSearchField(field_);
    view_->setHooks(controller_.makeHooks());
    model_.setOnChange([this] { scheduleSync(); });
    view_->sync();
    resize(view_->size());
}

// Without this, a model that lives on would call into a destroyed window.
QtPanelWindow::~QtPanelWindow() { model_.setOnChange(nullptr); }

// Gathers model changes into one sync per turn of the event loop: three changes in a row cause a
// single redraw. The flag is cleared before the sync, so a change made during it queues another.
// The timer is bound to the window and dies with it.
void QtPanelWindow::scheduleSync() {
    if (syncQueued_) return;
    syncQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        syncQueued_ = false;
        view_->sync();
        if (size() != view_->size()) resize(view_->size());
    });
}

bool QtPanelWindow::visible() const { return isVisible(); }

// With no primary screen, 900 stands in so that flipping still has a height to work with.
double QtPanelWindow::primaryHeight() {
    const QScreen* primary = QGuiApplication::primaryScreen();
    return primary ? primary->geometry().height() : 900;
}

std::vector<PanelScreen> QtPanelWindow::screens() const {
    std::vector<PanelScreen> out;
    // All screens are flipped about the primary screen's height, since the y-up desktop has a
    // single origin.
    const double h = primaryHeight();
    const QScreen* primary = QGuiApplication::primaryScreen();
    for (const QScreen* s : QGuiApplication::screens())
        out.push_back(PanelScreen{PanelPlacement::flip(rectOf(s->geometry()), h),
                                  PanelPlacement::flip(rectOf(s->availableGeometry()), h), s == primary});
    return out;
}

// Only the top-left corner of the flipped frame is used; the size is the view's own, which is why
// the sync comes first. The window is shifted by the shadow's room so that the panel itself lands
// on the frame: for x 100 and a left room of 20, the window starts at 80.
void QtPanelWindow::place(const PanelRect& frame) {
    const PanelRect down = PanelPlacement::flip(frame, primaryHeight());
    view_->sync();
    const QMargins room = view_->shadowRoom();
    setGeometry(static_cast<int>(std::round(down.x)) - room.left(), static_cast<int>(std::round(down.y)) - room.top(),
                view_->width(), view_->height());
    view_->move(0, 0);
}

// Opacity drops to zero before the window is shown, so no full-strength frame appears ahead of the
// fade. The field takes the focus so that typing goes straight into the search.
void QtPanelWindow::present() {
    fade_->stop();
    setWindowOpacity(0.0);
    show();
    raise();
    activateWindow();
    field_->setFocus(Qt::ActiveWindowFocusReason);
    fade_->start();
}

// Hides at once, with no fade. The menu is closed too, as it is a window of its own.
void QtPanelWindow::dismiss() {
    fade_->stop();
    field_->clearFocus();
    if (menu_) menu_->close();
    hide();
}

std::string QtPanelWindow::fieldText() const { return field_->textUtf8(); }

void QtPanelWindow::setFieldText(const std::string& text) { field_->setTextQuietly(text); }

void QtPanelWindow::setPlaceholder(const std::string& text) { field_->setPlaceholderUtf8(text); }

// A field without the focus counts as having no selection.
std::optional<FieldSelection> QtPanelWindow::fieldSelection() const {
    if (!field_->hasFocus()) return std::nullopt;
    return field_->selectionRange();
}

// The menu is built anew for each opening, and the previous one is kept until then.
void QtPanelWindow::popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) {
    delete menu_;
    menu_ = new QMenu(this);
    for (const MoreMenuEntry& e : entries) {
        if (e.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(QString::fromStdString(e.title));
        // A key of "f" becomes the shortcut Ctrl+F.
        if (!e.key.empty()) action->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + e.key)));
        // Platforms may hide shortcuts in context menus unless they are asked for.
        action->setShortcutVisibleInContextMenu(true);
        const MoreMenuAction what = e.action;
        connect(action, &QAction::triggered, this, [this, what] { controller_.menuAction(what); });
    }
    // 30 points left of the content's right edge, 34 above its bottom.
    const QWidget* content = view_->content();
    // For content 360 wide and 480 high this is the point (330, 446), turned into a screen
    // position.
    menu_->popup(content->mapToGlobal(QPoint(content->width() - 30, content->height() - 34)));
}

// The order is control, alt, meta, shift. All four are plain bools, so swapping two would still
// compile.
void QtPanelWindow::reportFlags(Qt::KeyboardModifiers m) {
    controller_.handleFlags(m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier), m.testFlag(Qt::MetaModifier),
                            m.testFlag(Qt::ShiftModifier));
}

bool QtPanelWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (isModifierKey(key->key())) {
            // The modifiers as they stand after this press or release.
            Qt::KeyboardModifiers m = key->modifiers();
            // A release can still list the key being let go, so the keyboard is asked for its
            // present state.
            if (event->type() == QEvent::KeyRelease) m = QGuiApplication::queryKeyboardModifiers();
            reportFlags(m);
            return false;
        }
        if (event->type() == QEvent::KeyPress && router_) {
            // The controller supplies the panel's facts and the router turns key and facts into a
            // command. A handled key is swallowed here; any other goes on to the field as typing.
            const bool handled = controller_.handleKey(
                [&](const PanelKeyFacts& facts) { return router_(*key, facts); });
            if (handled) return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool QtPanelWindow::event(QEvent* event) {
    if (event->type() == QEvent::WindowDeactivate) {
        // A menu popped up from the panel keeps it open.
        if (!QApplication::activePopupWidget()) {
            // The check waits one turn of the event loop, because the focus may come straight back
            // or a popup may open. Only a window still inactive by then reports the loss.
            QTimer::singleShot(0, this, [this] {
                if (!isActiveWindow() && !QApplication::activePopupWidget()) controller_.focusLost();
            });
        }
    }
    return QWidget::event(event);
}

}  // namespace morvane
