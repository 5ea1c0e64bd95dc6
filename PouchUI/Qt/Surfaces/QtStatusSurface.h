#pragma once
// The tray icon's controller as the surfaces coordinator drives it: hooks
// forwarded both ways, and the icon's frame turned y-up. Where the tray
// does not tell the icon's place, the point of its last activation, the
// pointer (not on a Wayland session, where XWayland's is stale) or the
// tray's corner of the screen stands in for it (TrayAnchor), so the panel
// and the notices still hang where the person looks.

#include <memory>
#include <optional>

#include "PouchUI/Core/Surfaces/StatusSurface.h"
#include "PouchUI/Qt/Status/StatusItemController.h"

namespace morvane {

class QtStatusSurface final : public StatusSurface {
public:
    explicit QtStatusSurface(std::unique_ptr<StatusItemController> controller);
    ~QtStatusSurface() override;

    void install() override;
    void remove() override;
    void update(const PouchState& state, const std::vector<ItemHead>& items) override;
    void copied(double seconds) override;
    void playTucked() override;
    void showWarning(const std::string& title, const std::string& body) override;
    std::optional<PanelRect> frame() const override;

    StatusItemController& controller() { return *controller_; }

private:
    std::unique_ptr<StatusItemController> controller_;
};

}  // namespace morvane
