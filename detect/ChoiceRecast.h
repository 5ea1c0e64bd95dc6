#pragma once
// The user's own changes to a proposal on the capture card: picking another
// reading among its choices, changing its kind between key, password and
// note, and making a title that is not already taken. None of them touches
// a secret value; each works on the proposal alone and never fails.

#include <set>
#include <string>

#include "detect/RuleTable.h"
#include "model/Choice.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/Proposal.h"

namespace morvane::detect::ChoiceRecast {

// The proposal rebuilt for the choice's rule and mode ("rule.id|test"); an
// unknown rule leaves the proposal unchanged.
Proposal choose(const RuleTable& table, const Choice& choice, const Proposal& proposal, Language language);

// Only key, password and note are exchanged, and only for a proposal of one
// value; anything else comes back unchanged. The language changes nothing.
Proposal recast(const RuleTable& table, const Proposal& proposal, ItemKind kind, Language language);

// The title, or the title followed by " 2", " 3", ... when it is taken.
// Canonically equivalent texts (NFC and NFD forms) count as the same title.
// An empty title stays empty.
std::string uniqueTitle(const std::string& title, const std::set<std::string>& taken);

}  // namespace morvane::detect::ChoiceRecast
