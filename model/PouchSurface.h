#pragma once
// Which surface started a call: the agent's own surfaces (card, panel,
// status item, sheets, HUD) or the window app through the socket.
//
// The current surface travels with a task: a Task keeps the surface it was
// started under (inherited from the task that awaits it, or bound with
// withSurface) and sets it again on every resumption, so currentSurface()
// reads right in synchronous code called from the task, across suspensions.
// Outside any task it reads `agent` unless a SurfaceScope binds another.

#include "model/EnumText.h"

namespace morvane {

enum class PouchSurface { agent, window };

// Text form: the case name (no JSON form of its own).
template <>
struct EnumText<PouchSurface> {
    static constexpr EnumNames<PouchSurface, 2> names{{{
        {PouchSurface::agent, "agent"},
        {PouchSurface::window, "window"},
    }}};
};

// The surface of the running task (or of the innermost SurfaceScope).
PouchSurface currentSurface() noexcept;

namespace detail {
void setCurrentSurface(PouchSurface s) noexcept;
}

// Binds a surface for synchronous code for the scope's lifetime (restores
// the previous value on exit). A task spawned inside the scope without a
// bound surface starts under the scope's surface.
class SurfaceScope {
public:
    explicit SurfaceScope(PouchSurface s) noexcept : previous_(currentSurface()) { detail::setCurrentSurface(s); }
    ~SurfaceScope() { detail::setCurrentSurface(previous_); }
    SurfaceScope(const SurfaceScope&) = delete;
    SurfaceScope& operator=(const SurfaceScope&) = delete;

private:
    PouchSurface previous_;
};

}  // namespace morvane
