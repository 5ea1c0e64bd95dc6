// The list panel's window; see QtPanelWindow.h.

#include "PouchUI/Qt/ListPanel/QtPanelWindow.h"

#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QScreen>
#include <QTimer>

#include <cmath>

#include "PouchUI/Core/ListPanel/PanelLayout.h"
#include "PouchUI/Qt/Design/Shapes.h"
#include "PouchUI/Qt/Design/ThemeScope.h"
#include "PouchUI/Qt/Keys/KeyAdapter.h"
#include "PouchUI/Qt/ListPanel/PanelSearchField.h"
#include "PouchUI/Qt/ListPanel/PanelView.h"
#include "PouchUI/Qt/Desktop/X11Focus.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/Desktop/DisplayOptionsNotifier.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "PouchUI/Qt/FloatingPanels/WindowFade.h"
#include "PouchUI/Core/FloatingPanels/FloatingPanelRules.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Hotkey/SessionHotkey.h"

namespace morvane {
namespace {

constexpr double kFadeSeconds = 0.12;

}  // namespace

QtPanelWindow::QtPanelWindow(PanelController& controller, PanelModel& model, Display display)
    : controller_(controller),
      model_(model),
      keys_(KeyAdapter::forDisplay()),
      display_(std::move(display)),
      panel_(makeFloatingPanel(PanelLayout::width, PanelLayout::minHeight)),
      view_(new PanelView(model)),
      field_(new PanelSearchField()),
      fade_(new WindowFade(*panel_, kFadeSeconds)) {
    panel_->setWindowTitle("Morvane");
    panel_->setPlacesItself(listPanelPlacesItself(HotkeySession::of(AgentEnvironment::current())));
    panel_->onKey = [this](const QKeyEvent& k) { return key(k); };
    panel_->onFlags = [this](Qt::KeyboardModifiers m) {
        controller_.handleFlags(m.testFlag(Qt::ControlModifier), m.testFlag(Qt::AltModifier),
                                m.testFlag(Qt::MetaModifier), m.testFlag(Qt::ShiftModifier));
    };
    panel_->onCancel = [this] { controller_.cancel(); };
    panel_->onLostFocus = [this] { lostFocus(); };
    field_->onChange = [this](const std::string& text) { controller_.fieldChanged(text); };
    applyTheme();
    // New display options (the desktop's, or the look chosen in the
    // settings) reach a panel that shows at once; a hidden one takes them
    // when it opens.
    connect(&DisplayOptionsNotifier::shared(), &DisplayOptionsNotifier::changed, panel_.get(), [this] {
        if (visible()) applyTheme();
    });
    panel_->setContentView(view_);
    view_->setSearchField(field_);
    view_->setHooks(controller_.makeHooks());
    model_.setOnChange([this] { scheduleSync(); });
    syncView();
    panel_->resize(view_->size());
}

QtPanelWindow::~QtPanelWindow() {
    model_.setOnChange(nullptr);
    fade_->stop();
}

bool QtPanelWindow::key(const QKeyEvent& k) {
    if (isModifierKey(k.key())) return false;
    return controller_.handleKey(keys_ ? keys_->input(k) : KeyAdapter::fromQtKey(k));
}

void QtPanelWindow::lostFocus() {
    // A menu popped up from the panel keeps it open.
    if (QApplication::activePopupWidget()) return;
    QTimer::singleShot(0, this, [this] {
        if (panel_->isActiveWindow() || QApplication::activePopupWidget()) return;
        if (listPanelClosesOnLoss(x11focus::keyboardWent(panel_->winId()),
                                  HotkeySession::of(AgentEnvironment::current())))
            controller_.focusLost();
    });
}

void QtPanelWindow::scheduleSync() {
    viewStale_ = true;
    if (syncQueued_) return;
    syncQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        syncQueued_ = false;
        // An opening lays the view out itself: doing it again would paint
        // the whole panel a second time.
        if (!viewStale_) return;
        syncView();
        if (panel_->size() != view_->size()) panel_->resize(view_->size());
        cutToShape();
    });
}

void QtPanelWindow::syncView() {
    viewStale_ = false;
    view_->sync();
}

void QtPanelWindow::applyTheme() {
    const DisplayEnvironment display = display_ ? display_() : DisplayEnvironment{};
    ThemeEnvironment env = ThemeScope::of(panel_.get()).withScheme(display.appearance);
    env.language = model_.language();
    // The panel draws its own opaque surface (the desktop gives no glass).
    env.surfaceMode = SurfaceMode::solid;
    env.isSnapshot = false;
    if (!(env == ThemeScope::of(panel_.get()))) ThemeScope::set(panel_.get(), env);
    // The field's own colours (it is styled on its own, so the panel's do
    // not reach it): typed text in the scheme the panel opens in.
    ThemeScope::applyToolkitColors(field_, env.palette);
    view_->setIncreasedContrast(display.increaseContrast);
    compositing_ = display.compositing;
    // Without a compositor the window is cut to its shape and nothing
    // blends its alpha: an opaque window looks the same and maps sooner.
    panel_->setTranslucent(compositing_);
    cutToShape();
}

// The panel's window is translucent around its rounded shape. Where nothing
// composites the desktop those corners would show black, so there the
// window is cut to the shape; a compositor shows them as they are drawn.
void QtPanelWindow::cutToShape() {
    QRegion shape;
    // The view fills the panel once it is the panel's content.
    if (!compositing_ && view_->parentWidget() == panel_.get()) {
        shape = squircleRegion(view_->shapeRect().translated(view_->pos()), view_->radius());
    }
    if (shape == panel_->mask()) return;
    if (shape.isEmpty())
        panel_->clearMask();
    else
        panel_->setMask(shape);
}

bool QtPanelWindow::visible() const { return panel_->isVisible(); }

std::vector<PanelScreen> QtPanelWindow::screens() const { return panelScreens(); }

void QtPanelWindow::place(const PanelRect& frame) {
    const PanelRect down = PanelPlacement::flip(frame, primaryScreenHeight());
    syncView();
    const QMargins room = view_->shadowRoom();
    panel_->setGeometry(static_cast<int>(std::round(down.x)) - room.left(),
                        static_cast<int>(std::round(down.y)) - room.top(), view_->width(), view_->height());
    cutToShape();
}

void QtPanelWindow::present() {
    if (keys_) keys_->refresh();
    applyTheme();
    // Placing it laid the view out; the look changes only colours.
    if (viewStale_) syncView();
    fade_->stop();
    // Only a compositor blends the window in; without one the fade would
    // only keep the window manager busy with the window's opacity. With
    // one, the window maps at the fade's first step and rises from its
    // first frame on the screen.
    if (compositing_)
        fade_->arm();
    else
        panel_->setWindowOpacity(1.0);
    panel_->showPanel();
    field_->setFocus(Qt::ActiveWindowFocusReason);
    if (compositing_) fade_->start();
    // The panel is drawn while the window manager puts its window up.
    panel_->paintAhead();
}

void QtPanelWindow::prepare() {
    if (keys_) keys_->refresh();
    applyTheme();
    syncView();
    panel_->prepare();
}

void QtPanelWindow::dismiss() {
    fade_->stop();
    field_->clearFocus();
    if (menu_) menu_->close();
    panel_->hide();
    // Off the next opening's path.
    panel_->settleBackingStore();
}

std::string QtPanelWindow::fieldText() const { return field_->textUtf8(); }

void QtPanelWindow::setFieldText(const std::string& text) { field_->setTextQuietly(text); }

void QtPanelWindow::setPlaceholder(const std::string& text) { field_->setPlaceholderUtf8(text); }

void QtPanelWindow::selectFieldText() { field_->selectAll(); }

std::optional<FieldSelection> QtPanelWindow::fieldSelection() const {
    if (!field_->hasFocus()) return std::nullopt;
    return field_->selectionRange();
}

void QtPanelWindow::popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) {
    delete menu_;
    menu_ = new QMenu(panel_.get());
    for (const MoreMenuEntry& e : entries) {
        if (e.separator) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(QString::fromStdString(e.title));
        if (!e.key.empty()) action->setShortcut(QKeySequence(QString::fromStdString("Ctrl+" + e.key)));
        action->setShortcutVisibleInContextMenu(true);
        const MoreMenuAction what = e.action;
        connect(action, &QAction::triggered, this, [this, what] { controller_.menuAction(what); });
    }
    // 30 points left of the content's right edge, 34 above its bottom.
    const QWidget* content = view_->content();
    menu_->popup(content->mapToGlobal(QPoint(content->width() - 30, content->height() - 34)));
}

}  // namespace morvane
