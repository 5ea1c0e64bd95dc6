#pragma once
// The list panel's window on X11: a frameless tool window that stays on top
// and holds the panel view with the live search field. It turns the
// controller's y-up frames into screen positions, hands every key press to
// the controller before the field sees it, reports modifier changes, loses
// the panel when it loses the focus (a menu it pops up does not count), and
// keeps the view in step with the model.

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/Panel/PanelController.h"
#include "PouchUI/Core/Panel/PanelWindow.h"

class QKeyEvent;
class QMenu;
class QPropertyAnimation;

namespace morvane {

class PanelSearchField;
class PanelView;

class QtPanelWindow final : public QWidget, public PanelWindow {
public:
    // Turns a key press into the panel's command, given the panel's facts;
    // none when the key is not the panel's.
    using KeyRouter = std::function<std::optional<PanelKeyCommand>(const QKeyEvent&, const PanelKeyFacts&)>;

    QtPanelWindow(PanelController& controller, PanelModel& model, KeyRouter router);
    ~QtPanelWindow() override;

    // PanelWindow.
    bool visible() const override;
    std::vector<PanelScreen> screens() const override;
    void place(const PanelRect& frame) override;
    void present() override;
    void dismiss() override;
    std::string fieldText() const override;
    void setFieldText(const std::string& text) override;
    void setPlaceholder(const std::string& text) override;
    std::optional<FieldSelection> fieldSelection() const override;
    void popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) override;

    PanelView* view() const { return view_; }
    PanelSearchField* field() const { return field_; }
    QMenu* moreMenu() const { return menu_; }

    // The height of the primary screen, which the y-up frames are flipped
    // about.
    static double primaryHeight();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    void scheduleSync();
    void reportFlags(Qt::KeyboardModifiers modifiers);

    PanelController& controller_;
    PanelModel& model_;
    KeyRouter router_;
    PanelView* view_;
    PanelSearchField* field_;
    QMenu* menu_ = nullptr;
    QPropertyAnimation* fade_;
    bool syncQueued_ = false;
};

}  // namespace morvane
