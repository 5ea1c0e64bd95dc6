#include "PouchUI/Qt/Status/StatusItemController.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QCursor>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyle>
#include <QStyleOptionMenuItem>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <chrono>
#include <utility>

#include "PouchUI/Core/Design/Contrast.h"
#include "PouchUI/Core/Shell/AgentEnvironment.h"
#include "PouchUI/Core/Shell/DisplayPlatform.h"
#include "PouchUI/Qt/Desktop/X11Atoms.h"
#include "PouchUI/Qt/Status/MenuGlyph.h"
#include "PouchUI/Qt/Status/TrayActivation.h"

namespace morvane {
namespace {

StatusItemModel::Environment withDefaults(StatusItemModel::Environment env) {
    if (!env.mediaTime)
        env.mediaTime = [] {
            return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        };
    if (!env.changeCount) env.changeCount = [] { return std::uint64_t{0}; };
    if (!env.reduceMotion) env.reduceMotion = [] { return false; };
    if (!env.now) env.now = [] { return std::chrono::time_point_cast<Seconds>(std::chrono::system_clock::now()); };
    return env;
}

QColor colourOf(const ThemeColor& c) {
    QColor q(c.r, c.g, c.b);
    q.setAlphaF(static_cast<float>(c.opacity));
    return q;
}

QPixmap glyphPixmap(const GlyphState& state, int scale, TrayInk ink) {
    QImage image = menuGlyphImage(state, scale, colourOf(trayInkFill(ink)));
    if (const auto edge = trayInkEdge(ink)) {
        // The outlined glyph: its shape in the edge's colour, grown by a
        // device pixel all round, under the glyph.
        const QImage shape = menuGlyphImage(state, scale, colourOf(withOpacity(*edge, 1)));
        QImage outlined(image.size(), QImage::Format_ARGB32_Premultiplied);
        outlined.setDevicePixelRatio(scale);
        outlined.fill(Qt::transparent);
        {
            QPainter painter(&outlined);
            painter.setOpacity(edge->opacity);
            QImage grown(image.size(), QImage::Format_ARGB32_Premultiplied);
            grown.setDevicePixelRatio(scale);
            grown.fill(Qt::transparent);
            {
                QPainter stamp(&grown);
                const double step = 1.0 / scale;  // a device pixel
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy) stamp.drawImage(QPointF(dx * step, dy * step), shape);
            }
            painter.drawImage(QPointF(0, 0), grown);
            painter.setOpacity(1);
            painter.drawImage(QPointF(0, 0), image);
        }
        image = std::move(outlined);
    }
    if (state.kind == GlyphState::Kind::attention) {
        // A tray icon carries colour, so the dot is part of the picture.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath dot;
        const double r = MenuGlyph::dotRadius;
        dot.addEllipse(QPointF(MenuGlyph::dotCenter.x, MenuGlyph::dotCenter.y), r, r);
        painter.fillPath(dot, attentionOrange());
    }
    return QPixmap::fromImage(image);
}

// The toolkit's own window for the icon in an X11 tray (none while no
// tray holds it, and never with a StatusNotifierItem host).
QWidget* x11TrayIconWindow() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (QByteArray(w->metaObject()->className()) == "QSystemTrayIconSys") return w;
    return nullptr;
}

// A menu that pops up on its own is no window's, so the toolkit's shortcut
// map passes its actions' keys over: the menu runs them itself while open,
// closing first as a click does. The action runs once the key's event is
// done with: Quit takes the menu away.
class MenuKeys final : public QObject {
public:
    explicit MenuKeys(QMenu* menu) : QObject(menu), menu_(menu) { menu->installEventFilter(this); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != menu_ || event->type() != QEvent::KeyPress) return false;
        const QKeySequence pressed(static_cast<QKeyEvent*>(event)->keyCombination());
        for (QAction* action : menu_->actions()) {
            if (!action->isEnabled() || action->shortcut().isEmpty() || action->shortcut() != pressed) continue;
            menu_->hide();
            QMetaObject::invokeMethod(action, &QAction::trigger, Qt::QueuedConnection);
            return true;
        }
        return false;
    }

private:
    QMenu* menu_;
};

ThemeColor themeColorOf(const QColor& c) {
    return ThemeColor{static_cast<std::uint8_t>(c.red()), static_cast<std::uint8_t>(c.green()),
                      static_cast<std::uint8_t>(c.blue())};
}

// A line of text in a menu that says something and does nothing: drawn as
// the menu's style draws an item, in the ink it is given (a disabled item
// would be greyed to the point of not reading), while its action stays
// disabled, so neither the pointer nor the keys stop on it.
class MenuTextLine final : public QWidget {
public:
    MenuTextLine(QString text, QColor ink, QMenu* menu) : QWidget(menu), text_(std::move(text)), ink_(ink), menu_(menu) {
        setFont(menu->font());
    }

    QSize sizeHint() const override {
        const QStyleOptionMenuItem item = option();
        const QFontMetrics metrics(font());
        return style()->sizeFromContents(QStyle::CT_MenuItem, &item,
                                         QSize(metrics.horizontalAdvance(text_), metrics.height()), menu_);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        const QStyleOptionMenuItem item = option();
        style()->drawControl(QStyle::CE_MenuItem, &item, &painter, menu_);
    }

private:
    QStyleOptionMenuItem option() const {
        QStyleOptionMenuItem item;
        item.initFrom(this);
        // Drawn as an enabled item that is not selected, in its own ink.
        item.state = QStyle::State_Enabled;
        for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
            for (const QPalette::ColorRole role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText})
                item.palette.setColor(group, role, ink_);
        item.menuItemType = QStyleOptionMenuItem::Normal;
        item.checkType = QStyleOptionMenuItem::NotCheckable;
        item.text = text_;
        item.font = font();
        item.menuRect = menu_->rect();
        item.maxIconWidth = 0;
        item.reservedShortcutWidth = 0;
        return item;
    }

    QString text_;
    QColor ink_;
    QMenu* menu_;
};

// Adds a line that only says something, disabled and readable.
QAction* addTextLine(QMenu& menu, const QString& text, const QColor& ink) {
    auto* action = new QWidgetAction(&menu);
    action->setText(text);
    action->setDefaultWidget(new MenuTextLine(text, ink, &menu));
    action->setEnabled(false);
    menu.addAction(action);
    return action;
}

}  // namespace

StatusItemController::StatusItemController(StatusItemModel::Environment environment)
    : model_(withDefaults(std::move(environment))) {
    spoken_ = model_.spoken(Language::en);
}

StatusItemController::~StatusItemController() { remove(); }

QIcon StatusItemController::iconFor(const GlyphState& state, TrayInk ink) {
    QIcon icon;
    icon.addPixmap(glyphPixmap(state, 1, ink));
    icon.addPixmap(glyphPixmap(state, 2, ink));
    return icon;
}

void StatusItemController::install() {
    if (icon_) return;
    // Only where the pointer can't stand in for the icon's place.
    if (waylandSession(AgentEnvironment::current())) TrayActivation::watch();
    icon_ = std::make_unique<QSystemTrayIcon>();
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger) clicked(false);
        else if (why == QSystemTrayIcon::Context) clicked(true);
    });
    lastRendered_.reset();
    ink_ = trayInk(std::nullopt);
    // The drop target holds the controller by its own lifetime: it is a
    // member, so its hooks never outlive it.
    if (onDrop) {
        drop_.onEnter = [this] { dropHover(true); };
        drop_.onExit = [this] { dropHover(false); };
        drop_.onDrop = [this](Drop drop) { return onDrop ? onDrop(std::move(drop)) : false; };
    }
    refreshLabels();
    render();
    icon_->show();
    watchTrayWindow();
    if (!trayWindow_) lookForTrayWindow();
}

void StatusItemController::dropHover(bool hover) {
    model_.setDropHover(hover);
    render();
}

void StatusItemController::refreshLook() {
    if (!icon_) return;
    watchTrayWindow();
    const TrayInk ink = trayInk(trayWindow_ ? frame() : std::nullopt);
    if (ink == ink_) return;
    ink_ = ink;
    lastRendered_.reset();
    render();
}

// An X11 tray's ground shows once the icon's window sits in it: the look
// is taken again after the window's first picture in a new place (the
// tray took it in, moved it or gave it another size).
void StatusItemController::watchTrayWindow() {
    QWidget* window = x11TrayIconWindow();
    if (!window || window == trayWindow_) return;
    if (trayWindow_) trayWindow_->removeEventFilter(this);
    trayWindow_ = window;
    window->installEventFilter(this);
    // A drag over the icon reaches this window: it is the drop target's.
    if (onDrop) drop_.attach(window);
    placed_ = true;
    // Trays paint their ground on their own time: the look is taken again
    // a few times while the icon settles in, besides after its pictures.
    for (const int ms : {250, 1000, 3000})
        QTimer::singleShot(ms, this, [this, watched = QPointer<QWidget>(window)] {
            if (watched && watched == trayWindow_) refreshLook();
        });
    // The toolkit makes the window anew as the tray takes the icon in (or
    // comes back): the new one is watched once it is there.
    QObject::connect(window, &QObject::destroyed, this, [this] {
        // A drag over the old window is over nothing now (drawn once the
        // window is gone).
        model_.setDropHover(false);
        QTimer::singleShot(0, this, [this] { render(); });
        lookForTrayWindow();
    });
}

// Until the icon has a window (again): the toolkit makes it once an X11
// tray answers, and a busy tray may take seconds to take it in. Often at
// first, then less and less, for two minutes; a tray that comes later is
// found at the icon's next picture. (With a status-notifier host there is
// never a window.)
void StatusItemController::lookForTrayWindow() {
    if (!seek_) {
        seek_ = new QTimer(this);
        QObject::connect(seek_, &QTimer::timeout, this, [this] {
            if (icon_ && !trayWindow_) watchTrayWindow();
            if (!icon_ || trayWindow_ || seeking_.hasExpired(120'000)) {
                seek_->stop();
                return;
            }
            seek_->setInterval(std::min(seek_->interval() * 2, 2000));
        });
    }
    seeking_.start();
    seek_->setInterval(50);
    seek_->start();
}

bool StatusItemController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != trayWindow_) return false;
    switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize: placed_ = true; break;
        case QEvent::MouseButtonPress: {
            // The tray icon answers the press it gets next, within this
            // event: the press's root and window positions place the icon.
            const auto* press = static_cast<QMouseEvent*>(event);
            const QPoint origin = press->globalPosition().toPoint() - press->position().toPoint();
            press_ = Press{QRect(origin, trayWindow_->size()), press->modifiers()};
            QMetaObject::invokeMethod(this, [this] { press_.reset(); }, Qt::QueuedConnection);
            break;
        }
        case QEvent::Paint:
            if (std::exchange(placed_, false))
                // After the picture is on the screen.
                QTimer::singleShot(0, this, [this] { refreshLook(); });
            break;
        default: break;
    }
    return false;
}

void StatusItemController::remove() {
    if (timer_) {
        timer_->stop();
        delete timer_;
        timer_ = nullptr;
    }
    menu_.reset();
    if (seek_) seek_->stop();
    drop_.detach();
    model_.setDropHover(false);
    if (trayWindow_) trayWindow_->removeEventFilter(this);
    trayWindow_ = nullptr;
    if (icon_) {
        icon_->hide();
        icon_.reset();
    }
    lastRendered_.reset();
}

void StatusItemController::refreshLabels() {
    spoken_ = model_.spoken(language());
    if (icon_) icon_->setToolTip(QString::fromStdString(model_.tooltip(language())));
}

void StatusItemController::update(const PouchState& state, const std::vector<ItemHead>& items) {
    if (model_.problem()) return;
    model_.update(state, items);
    refreshLabels();
    render();
}

void StatusItemController::copied(double seconds) {
    if (model_.copied(seconds)) startTimer();
    render();
}

void StatusItemController::clipboardCleared() {
    model_.clipboardCleared();
    render();
}

void StatusItemController::playTucked() {
    if (model_.playTucked()) startTimer();
}

void StatusItemController::showWarning(const std::string& title, const std::string& body) {
    model_.showWarning({title, body});
    refreshLabels();
    render();
}

void StatusItemController::showProblem(const std::string& problem) {
    model_.showProblem(problem);
    refreshLabels();
    render();
}

void StatusItemController::clearProblem() {
    model_.clearProblem();
    if (icon_) icon_->setToolTip(QString::fromStdString(model_.tooltip(language())));
}

std::optional<QRect> StatusItemController::frame() const {
    if (!icon_) return std::nullopt;
    if (press_) return press_->frame;
    // In an X11 tray the server is asked: the tray moves the icon's window
    // with its own (as it grows for another icon, or its panel moves), and
    // until the tray has told the toolkit that it holds the window, the
    // toolkit keeps the place it gave the window before the tray took it.
    if (trayWindow_ && trayWindow_->isVisible()) {
        if (const auto at = rootPosition(appX11Connection(), static_cast<xcb_window_t>(trayWindow_->winId()))) {
            const double scale = trayWindow_->devicePixelRatioF();
            return QRect(QPoint(qRound(at->x / scale), qRound(at->y / scale)), trayWindow_->size());
        }
    }
    const QRect g = icon_->geometry();
    if (g.isEmpty()) return std::nullopt;
    return g;
}

bool StatusItemController::animating() const { return timer_ && timer_->isActive(); }

QMenu* StatusItemController::openMenu() const { return menu_ && menu_->isVisible() ? menu_.get() : nullptr; }

void StatusItemController::startTimer() {
    if (timer_ && timer_->isActive()) return;
    if (!timer_) {
        timer_ = new QTimer(this);
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setInterval(static_cast<int>(kStatusFrameSeconds * 1000));
        QObject::connect(timer_, &QTimer::timeout, this, [this] { tick(); });
    }
    timer_->start();
}

void StatusItemController::tick() {
    if (!model_.tick() && timer_) timer_->stop();
    render();
}

void StatusItemController::render() {
    if (!icon_) return;
    // A tray that comes up after the icon went in gets a window of its own.
    if (!trayWindow_) watchTrayWindow();
    // The tooltip follows the icon (the countdown's seconds included).
    if (const QString tip = QString::fromStdString(model_.tooltip(language())); tip != icon_->toolTip())
        icon_->setToolTip(tip);
    const GlyphState state = model_.current();
    if (lastRendered_ && *lastRendered_ == state) return;
    icon_->setIcon(iconFor(state, ink_));
    lastRendered_ = state;
    ++renders_;
}

void StatusItemController::clicked(bool contextClick) {
    // Super stands where the Control key of a one-button mouse would.
    const Qt::KeyboardModifiers held = press_ ? press_->held : QGuiApplication::queryKeyboardModifiers();
    const bool superHeld = held.testFlag(Qt::MetaModifier);
    if (model_.problem() || contextClick || superHeld) {
        showMenu();
        return;
    }
    onClick();
}

void StatusItemController::showMenu() {
    if (!icon_) return;
    menu_ = std::make_unique<QMenu>();
    menu_->setTitle("Morvane");
    // A heading and what it explains read in the menu's own text colour,
    // the explanation a little quieter but readable on either ground the
    // style may paint the menu on.
    const QPalette look = menu_->palette();
    const QColor ink = look.color(QPalette::Active, QPalette::Text);
    const ThemeColor quiet = quietInk(themeColorOf(ink), {themeColorOf(look.color(QPalette::Active, QPalette::Base)),
                                                          themeColorOf(look.color(QPalette::Active, QPalette::Window))});
    const QColor quietColour(quiet.r, quiet.g, quiet.b);
    for (const StatusMenuEntry& entry : model_.menu(language(), hotkey(), hotkeyShown())) {
        if (entry.separator) {
            menu_->addSeparator();
            continue;
        }
        QString text = QString::fromStdString(entry.title);
        const QString key = QString::fromStdString(entry.shortcut);
        if (!entry.enabled && entry.action == StatusMenuAction::none) {
            addTextLine(*menu_, text, ink);
        } else {
            // The hot key is the desktop's, from every window: it stands in
            // the menu's key column as text. The others are the menu's own
            // keys, which work while it is open.
            const bool menuKey = !key.isEmpty() && entry.action != StatusMenuAction::tuckIn;
            if (!key.isEmpty() && !menuKey) text += "\t" + key;
            QAction* action = menu_->addAction(text);
            if (menuKey) {
                action->setShortcut(QKeySequence(key, QKeySequence::PortableText));
                action->setShortcutVisibleInContextMenu(true);
            }
            action->setEnabled(entry.enabled);
            const StatusMenuAction what = entry.action;
            if (what != StatusMenuAction::none)
                QObject::connect(action, &QAction::triggered, this, [this, what] { run(what); });
        }
        // What is wrong and what to do: a narrow block of quiet lines under
        // the title, so the menu keeps a menu's width.
        const QFontMetricsF metrics(menu_->font());
        const auto measure = [&metrics](std::string_view line) {
            return metrics.horizontalAdvance(QString::fromUtf8(line.data(), static_cast<qsizetype>(line.size())));
        };
        for (const std::string& line : statusMenuLines(entry.subtitle, kStatusMenuTextWidth, measure))
            addTextLine(*menu_, QString::fromStdString(line), quietColour);
    }
    new MenuKeys(menu_.get());
    const std::optional<QRect> at = frame();
    menu_->popup(at ? at->bottomLeft() : TrayActivation::last().value_or(QCursor::pos()));
}

void StatusItemController::run(StatusMenuAction action) {
    switch (action) {
        case StatusMenuAction::tuckIn: onTuckIn(); break;
        case StatusMenuAction::open: onOpen(); break;
        case StatusMenuAction::lock: onLock(); break;
        case StatusMenuAction::settings: onSettings(); break;
        case StatusMenuAction::quit: onQuit(); break;
        case StatusMenuAction::tryAgain: onTryAgain(); break;
        case StatusMenuAction::none: break;
    }
}

}  // namespace morvane
