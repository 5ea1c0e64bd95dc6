#pragma once
// The detection pipeline: one text in, its shape (nothing, refused, one
// value, a block of named entries, a structured document), the repairs
// applied, one overall verdict and one finding per value out. It fixes the
// order in which the other parts are consulted: size and binary limits, the
// normaliser, the structure scan, the block splitter, the rule matcher, the
// not-secret signals and the verdict builders. Pure and stateless over an
// immutable rule table; never throws.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/BlockSplitter.h"
#include "detect/Facts.h"
#include "detect/Normaliser.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "detect/StructureHit.h"
#include "detect/Units.h"
#include "detect/Verdict.h"
#include "detect/WipingAllocator.h"

namespace morvane::detect {

// Raw values equal the case names.
enum class PipelineFormat { empty, refused, single, block, structured };
std::string_view pipelineFormatName(PipelineFormat format) noexcept;
std::optional<PipelineFormat> pipelineFormatFromName(std::string_view raw) noexcept;

// One matched rule as reported outward: a Matched without facts, score and gate.
struct Candidate {
    std::size_t rule = 0;  // position in the table's rules
    Confidence confidence = Confidence::unknown;
    std::vector<Evidence> evidence;
    std::optional<ModeId> mode;
    int contextHits = 0;

    friend bool operator==(const Candidate&, const Candidate&) = default;
    // The rule, confidence and evidence cases; payloads stay out.
    friend void PrintTo(const Candidate& c, std::ostream* os);
};

class Finding;
using FindingRef = std::shared_ptr<Finding>;

// One value the pipeline found. Findings are shared by reference so that the
// access key id's finding can point at its secret access key (`pairFill`);
// wipe() zeroes the value and the whole pair chain in place.
class Finding {
public:
    std::optional<Units> name;  // never an empty name
    Units value;                 // the candidate secret
    Verdict verdict;
    std::vector<Candidate> candidates;  // best first
    KeptFacts facts;
    std::optional<int> line;  // 1-based line of a block entry
    FindingRef pairFill;      // the companion of a key pair
    // The value was found inside longer text (a key in a source string, a
    // URL in a sentence): a file it came from is not that value.
    bool inner = false;

    // Provided, not defaulted: a new finding (a block makes one for each of
    // its entries) has its members made as they say, without all of its
    // bytes zeroed first as value-initialisation would.
    Finding() noexcept {}  // NOLINT(modernize-use-equals-default)
    Finding(const Finding&) = default;
    Finding& operator=(const Finding&) = default;
    // Releases a long pairFill chain in a loop rather than by recursion.
    ~Finding();

    // A new object with the same field values and the same pairFill object.
    FindingRef copy() const;
    // Zeroes every unit of the value, empties it, then does the same along
    // the pairFill chain; facts holding units are zeroed too.
    void wipe() noexcept;

    // Name and value by length, the verdict and the candidates; never content.
    friend void PrintTo(const Finding& f, std::ostream* os);
};

// A new finding. A block makes one for every entry, so findings take their
// memory from the wiped blocks' lists, as the units they hold do.
template <class... Args>
FindingRef newFinding(Args&&... args) {
    return std::allocate_shared<Finding>(WipingAllocator<Finding>(), std::forward<Args>(args)...);
}

struct PipelineResult {
    PipelineFormat format = PipelineFormat::empty;
    std::vector<NormalizeStep> steps;  // in the order applied
    Verdict verdict;                   // for the whole input
    std::vector<FindingRef> findings;  // empty for empty and refused
    std::optional<BlockFormat> blockFormat;  // block only
    // The normalised text; empty for empty and refused, except a text
    // refused because the caller keeps no whole value that long (run's
    // keptWholeBytes), which still holds it.
    Units text;

    // Wipes every finding (with its pair chain) and the text.
    void wipe() noexcept;
};

class Pipeline {
public:
    // Texts larger than this in UTF-8 are refused.
    static constexpr std::size_t kMaxUTF8Bytes = 1'048'576;
    // Normalised texts longer than this are neither split nor matched.
    static constexpr std::size_t kMaxSplitUnits = 65'536;
    // Tokens shorter than this are not tried one by one.
    static constexpr std::size_t kMinTokenUnits = 8;

    explicit Pipeline(std::shared_ptr<const RuleTable> table);

    const RuleTable& table() const noexcept { return *table_; }
    const std::shared_ptr<const RuleTable>& sharedTable() const noexcept { return table_; }
    const Matcher& matcher() const noexcept { return matcher_; }
    const Verdicts& verdicts() const noexcept { return verdicts_; }

    // The whole input, untrimmed. Never fails: every outcome is a result.
    PipelineResult run(const Units& text, const DetectContext& context) const;
    // The same, taking the text over for the normalised text instead of
    // copying it; a text that is refused or empty stays with the caller.
    PipelineResult run(Units&& text, const DetectContext& context) const;

    // How much of the verdict of each entry of a block is built: all of it,
    // or its kind alone (all that a block's proposal reads of it; the block's
    // own verdict, the names, values, lines and candidates are the same).
    enum class EntryVerdicts { full, kindOnly };
    PipelineResult run(Units&& text, const DetectContext& context, EntryVerdicts entryVerdicts) const;
    // The same, for a caller that keeps no whole value of more than
    // keptWholeBytes UTF-8 bytes (a pasted text's note cap): a text too long
    // to split, whose value would be the whole text, is refused with
    // "tooLarge" if it is longer than that, before it is classified, read as
    // a URL or copied into a finding; a structure whose value is only part
    // of it (a key block behind a label) is still found. The result keeps
    // the normalised text, for the shapes a caller reads from the whole text.
    PipelineResult run(Units&& text, const DetectContext& context, EntryVerdicts entryVerdicts,
                       std::size_t keptWholeBytes) const;

    struct Classified {
        FindingRef finding;
        bool structured = false;
        std::vector<NormalizeStep> steps;
    };
    // One value; inBlock is true for the entries of a block.
    Classified classify(const Units& value, const DetectContext& context, const std::optional<Units>& name,
                        const std::optional<Units>& label, bool inBlock) const;
    // The same, skipping the structure scan when the caller already scanned
    // this very text and it gave no finding.
    Classified classify(const Units& value, const DetectContext& context, const std::optional<Units>& name,
                        const std::optional<Units>& label, bool inBlock, bool structureScanned) const;

    // The findings a structure hit stands for: none when no named rule is
    // known; two for a paired access key (the first holds the second in
    // pairFill). A single finding takes the hit's value over.
    std::vector<FindingRef> structureFindings(StructureHit& hit, const DetectContext& context,
                                              const std::optional<Units>& name,
                                              const std::optional<Units>& label) const;
    // The rules a structure hit names, scored and ordered.
    std::vector<Matched> structureCandidates(const StructureHit& hit, const DetectContext& context,
                                             const std::optional<Units>& name,
                                             const std::optional<Units>& label) const;

    static Verdict blockVerdict(BlockFormat format, std::size_t lines, const std::vector<FindingRef>& findings);
    // The pieces of a value between stop units, trailing ":" and "." removed,
    // of at least kMinTokenUnits units, in order.
    static std::vector<Units> tokens(const Units& value);
    // Where a token of a value reads as NAME=value: the position of its
    // first "=" when the units before it form a variable name (an ASCII
    // letter or "_", then letters, digits and "_") and something other than
    // "=" padding follows it; -1 otherwise, and the token stays whole.
    static std::ptrdiff_t tokenAssignment(const Units& token);

    // The pipeline's own verdicts.
    static Verdict emptyVerdict();
    static Verdict randomVerdict(const Units& value, RandomEncoding encoding, std::optional<int> bytes);
    static Verdict unknownVerdict(const Units& value, std::vector<std::string> smallPrint);
    static Verdict identifierVerdict(const Units& value);
    static Verdict configVerdict(const Units& value);

    // The label handed to the matcher for the tokens of a value: a long
    // label is replaced, once per value, by the context keywords found in
    // it, which scores every rule exactly as the label would without
    // reading the whole label again for each rule of each token.
    std::optional<Units> matcherLabel(const std::optional<Units>& label) const;
    std::optional<Units> matcherLabel(const Units& label) const;
    // Whether a repair of the value could still be short enough to match.
    static bool repairable(const Units& value);

private:
    PipelineResult run(const Units& text, Units* owned, const DetectContext& context,
                       EntryVerdicts entryVerdicts = EntryVerdicts::full,
                       std::size_t keptWholeBytes = SIZE_MAX) const;
    // classify; when `owned` is the value itself, the finding takes it over
    // instead of copying it. With `nameGivenLater` the caller names the
    // finding itself, so the classified finding is left without a name
    // (a structure hit's findings keep theirs). With `kindOnly` the
    // finding's verdict holds its kind alone, unless a structure hit gave it.
    Classified classify(const Units& value, const DetectContext& context, const std::optional<Units>& name,
                        const std::optional<Units>& label, bool inBlock, bool structureScanned, Units* owned,
                        bool nameGivenLater = false, bool kindOnly = false) const;

    struct KeywordIndex;

    std::shared_ptr<const RuleTable> table_;
    Matcher matcher_;
    Verdicts verdicts_;
    std::shared_ptr<const KeywordIndex> keywords_;
};

}  // namespace morvane::detect
