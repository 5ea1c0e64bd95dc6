#pragma once
// Names the calling thread as `ps -T`, `top -H` and debuggers show it. The
// kernel keeps 15 bytes; a longer name is cut to them. Our threads are
// called "mv-<what>" and name themselves first thing.

namespace morvane {

void nameThisThread(const char* name) noexcept;

}  // namespace morvane
