#pragma once
// The seam through which the card turns captures into proposals. The card
// never recognises a secret itself: a Proposer is six closures (read a text,
// read a file, judge a file by name and size, pick a reading, change the
// kind, make a title unique). The live one asks the secret detector; the
// preview one uses a few fixed recognisers and needs no rule table.
// Whoever receives a Proposed owns its buffers and wipes them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/Choice.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane {

namespace detect {
class Detector;
}

struct Proposed {
    Proposal proposal;
    std::optional<SecretBytes> value;    // none whenever the proposal is refused
    std::vector<SecretBytes> splitValues;  // one per split row, in order

    // Wipes the value and every split value.
    void wipe() noexcept;
};

// The two rules the card treats specially.
namespace CardRules {
inline constexpr const char* pkcs12 = "file.pkcs12";
inline constexpr const char* appleAccountRecoveryKey = "apple.account-recovery-key";
}  // namespace CardRules

struct Proposer {
    std::function<Proposed(const SecretBytes& value, const Source& source, Language language)> text;
    std::function<Proposed(const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source& source,
                           Language language)>
        file;
    std::function<Proposal(const std::string& name, std::int64_t size, bool isFolder, Language language)> facts;
    std::function<Proposal(const Choice& choice, const Proposal& proposal, Language language)> choose;
    std::function<Proposal(const Proposal& proposal, ItemKind kind, Language language)> recast;
    std::function<std::string(const std::string& title, const std::set<std::string>& taken)> uniqueTitle;

    // The fixed recognisers; built once, shared by every copy.
    static const Proposer& preview();
    // Around a loaded detector: every closure hands its arguments to the
    // detector and copies its answer unchanged.
    static Proposer live(std::shared_ptr<const detect::Detector> detector);
    // For when the detector's rules cannot be loaded: texts become a key, a
    // password or a note by their shape alone, files are kept as files, and
    // facts, recast and unique titles are the preview proposer's.
    static Proposer fallback();
};

}  // namespace morvane
