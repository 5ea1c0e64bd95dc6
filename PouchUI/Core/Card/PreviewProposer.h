#pragma once
// A small set of fixed recognisers that turns a text or a file into a
// proposal without the detector's rule table: a handful of published token
// prefixes, .env blocks, recovery codes, network join texts, account
// recovery keys and a few file types. Used by previews, snapshots and the
// card before the live proposer is given; its facts, recast and unique
// title also serve the fallback proposer.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/FileInfo.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane::PreviewProposer {

Proposal text(const SecretBytes& value, const Source& source);
Proposal file(const FileInfo& info, const SecretBytes& value, const Source& source);
Proposal facts(const std::string& name, std::int64_t size, bool isFolder, Language language);
Proposal recast(const Proposal& proposal, ItemKind kind, Language language);
std::string uniqueTitle(const std::string& title, const std::set<std::string>& taken);
// The values of the proposal's split rows read again from the block: the
// block's pair i gives row i (repeated names keep their own values); a row
// past the last pair gets an empty value. Empty when the value is not a
// block of pairs.
std::vector<SecretBytes> splitValues(const SecretBytes& value, const Proposal& proposal);

// The fallback proposer's reading of a text: refused as binary, empty or
// too much text (above 262,144 bytes), else a note of two lines or more, a
// password when typed, or a key; always in the category other.
Proposal fallbackText(const SecretBytes& value, const Source& source);
// The fallback proposer's reading of a file: a file of plain data.
Proposal fallbackFile(const std::string& name, std::int64_t size);

}  // namespace morvane::PreviewProposer
