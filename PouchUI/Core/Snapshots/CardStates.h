#pragma once
// The capture card in every state the pictures show: for each state a
// builder that takes a language and answers a new, fully set-up card model,
// made only from the sample values, the proposer in Snapshots::proposer()
// and the model's own operations. Builders share nothing.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PouchUI/Core/Card/CardModel.h"
#include "model/Language.h"
#include "model/PouchState.h"

namespace morvane::CardStates {

using Builder = std::function<std::unique_ptr<CardModel>(Language)>;

struct State {
    std::string name;
    Builder build;
};

// The 29 states in the order of the card shots.
const std::vector<State>& all();
// The builder of a state by name; none for an unknown name.
const Builder* find(const std::string& name);

// The pouch every state starts from: open, 26 things of 100, no password,
// the recovery key made, in sync, set up, on "Mac Studio".
PouchState samplePouch();
// The five-line .env text of the "env" states (built once).
const std::string& envText();
// The generated texts of the other states.
std::string envLongText();
std::string codesText();
std::string wifiText();
std::string recoveryKeyText();

}  // namespace morvane::CardStates
