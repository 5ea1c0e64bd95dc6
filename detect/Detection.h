#pragma once
// What the detector answers for a text or a file: the proposal the capture
// card shows and the value or values that go with it. The caller owns the
// SecretBytes it receives and wipes them. Also the few small helpers every
// proposal builder shares.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detect/Units.h"
#include "model/ItemKind.h"
#include "model/Proposal.h"
#include "model/Refusal.h"
#include "model/SecretBytes.h"

namespace morvane::detect {

struct Detection {
    Proposal proposal;
    // The one value to keep when the proposal is taken whole; absent when
    // the proposal is refused.
    std::optional<SecretBytes> value;
    // One value per split row, in the order of the proposal's rows.
    std::vector<SecretBytes> splitValues;

    // Wipes the value and every split value (for callers that drop them).
    void wipe() noexcept;
};

// The content of a dropped file: the file argument as the caller gave it and
// the proposal already made for the file from its name, size and type.
struct FileHint {
    std::string file;
    Proposal proposal;
};

namespace Proposals {

// Longer than 60 characters: the first 60, trimmed of spaces and tabs.
std::string cutTo60(std::string title);
// Longer than `limit` characters: the first `limit`, trimmed.
std::string cutTo(std::string title, std::size_t limit);
// A proposal that only says why nothing can be kept: empty title, category
// other, label "File" for the file kind and "Note" otherwise, no value.
Detection plainNote(Refusal refusal, ItemKind kind);
// Line feeds plus one.
std::int64_t lineCount(const Units& text);

}  // namespace Proposals
}  // namespace morvane::detect
