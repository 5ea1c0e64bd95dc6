#pragma once
// The agent's surfaces on X11: the coordinator built over the real tray
// icon, card, list panel, sheets, notices, dialogs and preview window, and
// the closed mode's own tray icon.

#include <functional>
#include <memory>

#include "MorvaneAgent/AgentSurfaces.h"
#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Core/Design/DisplayEnvironment.h"
#include "PouchUI/Core/Surfaces/Surfaces.h"
#include "PouchUI/Qt/QtMainExecutor.h"

namespace morvane {

class StatusItemController;

// The desktop's display options, read on first use and kept.
std::function<DisplayEnvironment()> cachedDisplay();

// Everything the coordinator is made of on X11, over the main executor and
// scheduler (both outlive the coordinator).
SurfacesParts qtSurfacesParts(const Built& built, QtMainExecutor& main, PouchScheduler& scheduler);
std::shared_ptr<AgentSurfaces> makeQtSurfaces(const Built& built, QtMainExecutor& main, PouchScheduler& scheduler);

// The closed mode's tray icon: the problem and its menu (Try Again, Open,
// Quit).
class QtClosedStatusItem final : public StatusItem {
public:
    QtClosedStatusItem();
    ~QtClosedStatusItem() override;
    void install() override;
    void showProblem(const std::string& text) override;
    void clearProblem() override;
    void remove() override;
    void showWarning(const std::string& title, const std::string& body) override;

private:
    std::unique_ptr<StatusItemController> controller_;
};

}  // namespace morvane
