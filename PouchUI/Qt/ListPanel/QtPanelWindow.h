#pragma once
// The list panel's window on X11: a floating panel holding the panel view
// with the live search field. It turns the controller's y-up frames into
// screen positions, offers every key press to the controller (as the
// KeyInput the key adapter reads from the X server's keymap) before the
// field sees it, reports modifier changes, runs the escape steps on cancel,
// closes the panel when it loses the keyboard (a menu it pops up does not
// count), draws an opaque surface in the desktop's colour scheme, and keeps
// the view in step with the model.

#include <QObject>

#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/ListPanel/PanelController.h"
#include "PouchUI/Core/ListPanel/PanelWindow.h"

class QKeyEvent;
class QMenu;

namespace morvane {

class FloatingPanel;
class KeyAdapter;
class PanelSearchField;
class PanelView;
class WindowFade;

class QtPanelWindow final : public QObject, public PanelWindow {
public:
    // Reads the desktop's display options (scheme, contrast) afresh.
    using Display = std::function<DisplayEnvironment()>;

    // Reads keys through the X server's keymap, read again each time the
    // panel is presented (so a changed keyboard mapping counts); without
    // one, keys are read from their Qt key alone.
    QtPanelWindow(PanelController& controller, PanelModel& model, Display display = {});
    ~QtPanelWindow() override;

    // PanelWindow.
    bool visible() const override;
    std::vector<PanelScreen> screens() const override;
    void place(const PanelRect& frame) override;
    void present() override;
    void prepare() override;
    void dismiss() override;
    std::string fieldText() const override;
    void setFieldText(const std::string& text) override;
    void setPlaceholder(const std::string& text) override;
    void selectFieldText() override;
    std::optional<FieldSelection> fieldSelection() const override;
    void popUpMoreMenu(const std::vector<MoreMenuEntry>& entries) override;

    FloatingPanel* panel() const { return panel_.get(); }
    PanelView* view() const { return view_; }
    PanelSearchField* field() const { return field_; }
    QMenu* moreMenu() const { return menu_; }
    WindowFade* fade() const { return fade_; }

private:
    void scheduleSync();
    void syncView();
    void applyTheme();
    void cutToShape();
    bool key(const QKeyEvent& key);
    void lostFocus();

    PanelController& controller_;
    PanelModel& model_;
    std::unique_ptr<KeyAdapter> keys_;
    Display display_;
    std::unique_ptr<FloatingPanel> panel_;
    PanelView* view_;
    PanelSearchField* field_;
    QMenu* menu_ = nullptr;
    WindowFade* fade_;  // the panel's child
    bool syncQueued_ = false;
    bool viewStale_ = false;  // the model changed since the view was last laid out
    bool compositing_ = true;
};

}  // namespace morvane
