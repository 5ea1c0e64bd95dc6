/*
 * Keeps the current surface per thread: each thread starts as agent, and setting it affects no
 * other thread.
 */
#include "model/PouchSurface.h"

namespace morvane {

namespace {
thread_local PouchSurface tlSurface = PouchSurface::agent;
}

PouchSurface currentSurface() noexcept { return tlSurface; }

namespace detail {
void setCurrentSurface(PouchSurface s) noexcept { tlSurface = s; }
}  // namespace detail

}  // namespace morvane
