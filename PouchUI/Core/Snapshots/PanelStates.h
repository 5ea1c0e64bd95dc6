#pragma once
// The list panel in every state the pictures show: 19 named states, each a
// builder that takes a language and answers a new panel model over the
// sample things at the pictures' clock, opened and then set to the state.
// The glyph the tray rests on above the panel follows from the model.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Core/ListPanel/PanelModel.h"
#include "PouchUI/Core/Status/MenuGlyphPlan.h"
#include "model/Language.h"

namespace morvane::PanelStates {

using Builder = std::function<std::unique_ptr<PanelModel>(Language)>;

struct State {
    std::string name;
    Builder build;
};

// The 19 states in the order of the panel shots.
const std::vector<State>& all();
const Builder* find(const std::string& name);

// The clock of every picture (the sample reference instant).
Date now();
// The 26 sample heads at that clock.
std::vector<ItemHead> sampleHeads();
// The two heads that give the category strip a thing in every category.
std::vector<ItemHead> extraHeads();

// The glyph the tray rests on for the model: attention, locked, empty or plain.
GlyphState restingGlyph(const PanelModel& model);

}  // namespace morvane::PanelStates
