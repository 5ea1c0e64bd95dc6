#pragma once
// Proposals for texts that hold several values (the lines of an .env file, a
// JSON or YAML document, a credentials file, a key with its secret): one
// proposal with one split row per value, whether splitting is proposed, and
// the block's name. Also the choices among several rules that recognise one
// value, and the note that stands for a text nothing recognised.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/Detection.h"
#include "detect/Pipeline.h"
#include "detect/RuleTable.h"
#include "detect/Units.h"
#include "detect/VendorTables.h"
#include "model/Choice.h"
#include "model/Language.h"
#include "model/SplitRow.h"

namespace morvane::detect {

class BlockProposals {
public:
    BlockProposals(std::shared_ptr<const RuleTable> table, std::shared_ptr<const VendorTables::Naming> naming);

    // The block proposal for a block result or any result with two or more
    // findings: value = the whole normalised text, one split value per
    // finding. None for a dropped file that is neither a configuration file
    // nor a structured document: it stays a file.
    std::optional<Detection> blockProposal(const PipelineResult& result, Language language,
                                           const FileHint* hint) const;
    // The whole text as a note; refused as too much text above 262,144 bytes.
    static Detection blockNote(const Units& text);

    SplitRow splitRow(const Finding& finding, std::int64_t characters, Language language) const;

    // The rules of a finding's candidates, in candidate order (unknown
    // positions are skipped).
    std::vector<const Rule*> rulesOf(const std::vector<Candidate>& candidates) const;
    // One choice per candidate and its rule, in candidate order; `ids` is
    // the set of all the finding's rule ids.
    static std::vector<Choice> choices(const std::vector<Candidate>& candidates, const std::vector<const Rule*>& rules,
                                       const std::set<std::string, std::less<>>& ids, Language language);
    // id = the rule id, with "|" and the mode word when there is a mode.
    static Choice choice(std::optional<ModeId> mode, const Rule& rule, const std::set<std::string, std::less<>>& ids,
                         Language language);

    // An env file, a file named "credentials", or an ini, cfg, conf or
    // properties file.
    static bool isConfigFile(std::string_view file);
    // The file's name, after its folder's name when it has one; at most 60
    // characters.
    static std::string configTitle(std::string_view file);

    // A rule's label in both languages with the mode.
    static LocalizedText ruleLabel(const Rule& rule, std::optional<ModeId> mode);
    // The family every rule shares (compared by its English text), or none.
    static std::optional<LocalizedText> sharedFamily(const std::vector<const Rule*>& rules);

private:
    // Fills a new row in place.
    void fillRow(SplitRow& row, const Finding& finding, std::int64_t characters, Language language) const;

    std::shared_ptr<const RuleTable> table_;
    std::shared_ptr<const VendorTables::Naming> naming_;
    std::vector<Category> categories_;  // of each rule of the table, by position
    // ruleLabel of each rule of the table, by position: without a mode, then
    // with each mode (by its number), made once.
    std::vector<std::array<LocalizedText, 4>> ruleLabels_;
};

}  // namespace morvane::detect
