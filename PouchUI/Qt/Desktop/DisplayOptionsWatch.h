#pragma once
// Watches the desktop's display options in GSettings (high contrast,
// animations, the GTK theme and colour scheme) and calls back when one
// changes; DesktopDisplayOptions hands that to DisplayOptionsNotifier so
// glass hosts rebuild. The callback runs on the thread of the default main
// context (Qt's event loop on Linux). A schema that is not installed is
// skipped.

#include <functional>
#include <memory>

namespace morvane {

class DisplayOptionsWatch {
public:
    explicit DisplayOptionsWatch(std::function<void()> changed);
    ~DisplayOptionsWatch();
    DisplayOptionsWatch(const DisplayOptionsWatch&) = delete;
    DisplayOptionsWatch& operator=(const DisplayOptionsWatch&) = delete;

    // How many schemas are watched (0 when none is installed).
    int watched() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace morvane
