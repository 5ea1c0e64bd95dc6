#pragma once
// The secret detector's one face toward the rest of the agent. Built once
// from the rule table, it answers every capture (a pasted or typed text, a
// dropped file with its bytes, a file known by name alone, the user's pick
// among readings, a change of kind, a title that must not clash) with a
// proposal and, for texts and files, the value or values that go with it.
// It owns the input limits, the text and file flows, the choice of the
// proposal builder, the size caps on the proposed kind and the wiping of
// every intermediate copy of a secret. It keeps no state between calls,
// never changes after it is built and throws nothing once built.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "detect/BlockProposals.h"
#include "detect/Detection.h"
#include "detect/Pipeline.h"
#include "detect/RuleTable.h"
#include "detect/SingleProposals.h"
#include "detect/Units.h"
#include "detect/VendorTables.h"
#include "model/Choice.h"
#include "model/Date.h"
#include "model/ItemKind.h"
#include "model/Language.h"
#include "model/Proposal.h"
#include "model/SecretBytes.h"
#include "model/Source.h"

namespace morvane::detect {

class Detector final {
public:
    // Called once per detection, from any thread.
    using Clock = std::function<Date()>;

    // Pasted texts larger than this are refused.
    static constexpr std::int64_t kMaxTextBytes = 1'048'576;
    // Only files of at most this many bytes are read as text.
    static constexpr std::int64_t kMaxFileTextBytes = 65'536;

    Detector(std::shared_ptr<const RuleTable> rules, Clock now);
    Detector(RuleTable rules, Clock now);
    // Loads the bundled rule table. Throws RuleTable::LoadError (missing,
    // badSchema, badRegex), RuleTable::DecodeError or the file system's error.
    static Detector bundled(Clock now);

    // Faults in, ahead of the first paste, the pages that the units of the
    // longest text take (two bytes a unit, a unit at most for each byte),
    // and keeps them for it: fresh pages cost a fault each, which for a text
    // of 1 MiB is most of its time. Called once, off the main thread, where
    // the detector is loaded; does nothing where the allocator keeps no
    // pages (address sanitizer builds) or a kept mapping fits already.
    static void preparePages() noexcept;

    // A pasted or typed text (UTF-8). Never fails.
    Detection detect(const SecretBytes& text, const std::optional<Source>& source, Language language) const;
    // A dropped file with its bytes; `size` defaults to the byte count.
    Detection detect(std::string_view file, const SecretBytes& bytes, std::optional<std::int64_t> size,
                     const std::optional<Source>& source, Language language) const;
    // A file whose bytes are not read.
    Proposal facts(std::string_view name, std::int64_t size, bool isFolder, Language language) const;
    Proposal choose(const Choice& choice, const Proposal& proposal, Language language) const;
    Proposal recast(const Proposal& proposal, ItemKind kind, Language language) const;
    static std::string uniqueTitle(const std::string& title, const std::set<std::string>& taken);

    // As detect, but only the proposal; the values are wiped.
    Proposal propose(const SecretBytes& text, const std::optional<Source>& source, Language language) const;
    Proposal propose(std::string_view file, const SecretBytes& bytes, std::optional<std::int64_t> size,
                     const std::optional<Source>& source, Language language) const;

    const RuleTable& table() const noexcept { return *table_; }
    const Pipeline& pipeline() const noexcept { return pipeline_; }
    const std::vector<std::pair<std::string, std::string>>& hostVendors() const noexcept {
        return naming_->hostVendors;
    }
    const BrandWords& brandWords() const noexcept {
        return naming_->brandWords;
    }
    const SingleProposals& singles() const noexcept { return singles_; }
    const BlockProposals& blocks() const noexcept { return blocks_; }

private:
    struct Reading {
        Detection detection;
        bool recognised = false;
        bool wholeFile = false;
    };

    DetectContext context(const std::optional<Source>& source, std::optional<Units> fileName) const;
    // Takes the text over; it is wiped with the pipeline's result. A whole
    // text that would be one value of more than keptWholeBytes UTF-8 bytes is
    // refused as too much text (unless it is a network or a login).
    Reading read(Units&& units, const DetectContext& context, const std::optional<Source>& source,
                 Language language, const FileHint* hint, std::size_t keptWholeBytes = SIZE_MAX) const;
    Reading readResult(const PipelineResult& result, const DetectContext& context, const std::optional<Source>& source,
                       Language language, const FileHint* hint) const;
    static Detection capped(Detection detection);
    // The proposal for a file from its name and size (refusals included);
    // `keptBytes` is the size of the value that would be kept.
    Proposal fileProposal(std::string_view file, std::int64_t size, std::int64_t keptBytes,
                          Language language) const;
    std::optional<Proposal> appleKeyFileProposal(const FileInfo& file, Language language) const;

    std::shared_ptr<const RuleTable> table_;
    Pipeline pipeline_;
    Clock now_;
    std::shared_ptr<const VendorTables::Naming> naming_;
    SingleProposals singles_;
    BlockProposals blocks_;
};

}  // namespace morvane::detect
