#pragma once
// What the card proposes always passes the pouch's name rule for keys and
// passwords (model/NameFragment.h): a proposed title loses the words that
// share part of the value ("PostgreSQL connection URL" for a postgres://
// address becomes "Connection URL"), and a proposed environment name that
// shares part of its value is left out (PRIVATE_KEY beside a key whose
// header reads "PRIVATE KEY"). Names the person types are never changed;
// `clashingRow` finds the one the pouch refused.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/Language.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"

namespace morvane::NameRule {

// True when the pouch would refuse `name` beside `value`.
bool clashes(std::string_view name, const SecretBytes& value);

// The title without the words that share part of the value; its first
// letter stays a capital when it was one. Empty when no word is left.
std::string safeTitle(std::string_view title, const SecretBytes& value);

// Makes every title and environment name the proposal offers pass beside
// its own value: the proposal's (and its readings') against `value` when it
// is a key or a password, each split row's against its row value. A title
// with no word left becomes the kind's label, or empty when that clashes
// too (the person then names it).
void mend(Proposal& proposal, const SecretBytes* value, const std::vector<SecretBytes>& rowValues,
          Language language);

}  // namespace morvane::NameRule
