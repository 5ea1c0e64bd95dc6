#pragma once
// The window of every sheet: one floating panel that shows one sheet's
// content at a time on a glass host, centred near the top of the screen
// under the pointer (its top edge 24 % of the visible height down). It
// grows and shrinks downwards, closes when it loses the keyboard unless a
// blur flag is set or a wait holds it, closes on Escape, and on closing
// drops its content and everything shown in it. Right after it is shown, a
// loss of the keyboard to nobody (the window manager parking the focus) is
// answered by taking it back.

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

#include "PouchUI/Core/FloatingPanels/KeyboardTakeBack.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "PouchUI/Qt/FloatingPanels/FloatingPanel.h"
#include "PouchUI/Qt/FloatingPanels/GlassHost.h"
#include "PouchUI/Qt/Sheets/SheetFields.h"

namespace morvane {

class QtSheetPanel final : public QObject, public SheetWindow {
public:
    // Reads the desktop's display options for the glass host.
    explicit QtSheetPanel(GlassHost::Environment environment = {});
    ~QtSheetPanel() override;

    bool visible() const override { return visible_; }
    void show(Language language, SheetContent content) override;
    void close() override;
    void resize() override;
    bool isKey() const override;
    void makeKey() override;
    void focus(SheetField& field) override;
    std::shared_ptr<SheetField> makeField(SheetFieldKind kind, const std::string& placeholder) override;

    FloatingPanel& panel() { return *panel_; }
    // The panel lost the keyboard.
    void resignedKey();

    // The clock the time since the showing is read on (the monotonic one;
    // tests give their own).
    std::function<KeyboardTakeBack::Clock::time_point()> now = [] { return KeyboardTakeBack::Clock::now(); };

private:
    // The live fields step out of the content (to live on in the next);
    // before a rebuild for new display options, the one that had the
    // keyboard gets it back.
    void detachFields(bool forRebuild = false);

    GlassHost::Environment environment_;
    std::unique_ptr<FloatingPanel> panel_;
    std::unique_ptr<GlassHost> host_;
    std::optional<SheetContent> content_;
    bool visible_ = false;
    KeyboardTakeBack takeBack_;
};

}  // namespace morvane
