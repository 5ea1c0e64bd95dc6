// The two proposers: the preview one over the fixed recognisers and the
// live one over the secret detector. Both hand the caller buffers it owns.

#include "PouchUI/Core/Card/Proposer.h"

#include "PouchUI/Core/Card/PreviewProposer.h"
#include "detect/Detector.h"

namespace morvane {

// Each split value is a buffer of its own, so wiping the value alone would leave its parts behind.
// A refused proposal has no value, hence the test before the dereference.
void Proposed::wipe() noexcept {
    if (value) value->wipe();
    for (SecretBytes& v : splitValues) v.wipe();
}

namespace {

// Pairs a preview proposal with the secret it was read from. A refusal leaves the value empty, and
// split values are read again from the original bytes only when the proposal has split rows.
Proposed previewProposed(Proposal proposal, const SecretBytes& value) {
    Proposed out;
    if (!proposal.refusal) out.value = value;
    if (!proposal.split.empty()) out.splitValues = PreviewProposer::splitValues(value, proposal);
    // Moved last, because the refusal test and the split reading above still need the proposal
    // intact.
    out.proposal = std::move(proposal);
    return out;
}

Proposed fromDetection(detect::Detection d) {
    return Proposed{std::move(d.proposal), std::move(d.value), std::move(d.splitValues)};
}

}  // namespace

const Proposer& Proposer::preview() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid for callers that hold it.
    static const Proposer proposer{
        [](const SecretBytes& value, const Source& source, Language) {
            return previewProposed(PreviewProposer::text(value, source), value);
        },
        [](const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source& source, Language) {
            // The type is the same for every file, so the recogniser can tell files apart only by
            // name, size, bytes and source.
            const FileInfo info{name, "public.data", size};
            return previewProposed(PreviewProposer::file(info, bytes, source), bytes);
        },
        &PreviewProposer::facts,
        [](const Choice& choice, const Proposal& proposal, Language) {
            // Works on a copy: title, label and rule come from the choice and the proposal becomes
            // known, while its other fields keep what the first reading gave.
            Proposal p = proposal;
            p.title = choice.title;
            p.kindLabel = choice.label;
            p.ruleId = choice.ruleId;
            p.known = true;
            return p;
        },
        &PreviewProposer::recast,
        &PreviewProposer::uniqueTitle,
    };
    return proposer;
}

// The closures share ownership of the detector, so it lives as long as any copy of the Proposer
// does. They dereference it unchecked, so it must not be null.
Proposer Proposer::live(std::shared_ptr<const detect::Detector> detector) {
    return Proposer{
        [detector](const SecretBytes& value, const Source& source, Language language) {
            return fromDetection(detector->detect(value, source, language));
        },
        [detector](const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source& source,
                   Language language) { return fromDetection(detector->detect(name, bytes, size, source, language)); },
        [detector](const std::string& name, std::int64_t size, bool isFolder, Language language) {
            return detector->facts(name, size, isFolder, language);
        },
        [detector](const Choice& choice, const Proposal& proposal, Language language) {
            return detector->choose(choice, proposal, language);
        },
        [detector](const Proposal& proposal, ItemKind kind, Language language) {
            return detector->recast(proposal, kind, language);
        },
        [](const std::string& title, const std::set<std::string>& taken) {
            return detect::Detector::uniqueTitle(title, taken);
        },
    };
}

Proposer Proposer::fallback() {
    const Proposer& preview = Proposer::preview();
    // Keeps the value unless the reading was refused. Unlike previewProposed, it never fills the
    // split values.
    const auto keep = [](Proposal proposal, const SecretBytes& value) {
        Proposed out;
        if (!proposal.refusal) out.value = value;
        out.proposal = std::move(proposal);
        return out;
    };
    return Proposer{
        [keep](const SecretBytes& value, const Source& source, Language) {
            return keep(PreviewProposer::fallbackText(value, source), value);
        },
        [keep](const std::string& name, const SecretBytes& bytes, std::int64_t size, const Source&, Language) {
            // The bytes play no part in the reading; they are only carried along as the value.
            return keep(PreviewProposer::fallbackFile(name, size), bytes);
        },
        preview.facts,
        [](const Choice&, const Proposal& proposal, Language) { return proposal; },
        preview.recast,
        preview.uniqueTitle,
    };
}

}  // namespace morvane
