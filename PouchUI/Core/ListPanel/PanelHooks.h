#pragma once
// What the panel view hands out: one callback per thing the user can do in
// it. Every field does nothing by default, so the all-default record draws
// a picture that answers no clicks. The view never calls a hook while it is
// being built; every call comes from a click or the pointer. The live search
// field the controller embeds is given to the view beside the hooks, since
// the core knows no widgets.

#include <functional>
#include <optional>
#include <string>

#include "PouchUI/Core/ListPanel/PanelModel.h"

namespace morvane {

struct PanelHooks {
    std::function<void(const std::string&)> tab = [](const std::string&) {};
    std::function<void(const PanelRow&)> row = [](const PanelRow&) {};
    std::function<void(const std::string&)> copy = [](const std::string&) {};
    std::function<void(const std::string&)> more = [](const std::string&) {};
    std::function<void(const std::optional<std::string>&)> hover = [](const std::optional<std::string>&) {};
    std::function<void(PanelAction)> action = [](PanelAction) {};
    std::function<void()> tuckIn = [] {};
    std::function<void()> showWindow = [] {};
    std::function<void()> menu = [] {};
    std::function<void(bool)> purges = [](bool) {};
};

}  // namespace morvane
