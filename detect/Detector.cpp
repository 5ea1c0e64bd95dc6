/*
 * Turns a pasted text or a dropped file into a proposal and the values to keep with it. A text is
 * decoded, run through the pipeline, matched to a proposal by readResult() and then held to the
 * size limits by capped(). A file first gets a proposal from its name and size, and what is read
 * from its content replaces that only when it is recognised and fits. Decoded text and pipeline
 * results are wiped once read, and the values in a returned Detection are the caller's to wipe.
 */
#include "detect/Detector.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "detect/ChoiceRecast.h"
#include "detect/FileFacts.h"
#include "detect/Labels.h"
#include "detect/Shapes.h"
#include "detect/TextChecks.h"
#include "detect/WipingAllocator.h"
#include "model/Limits.h"

namespace morvane::detect {

namespace {

// Set directly for folders, so a folder whose name ends in a file extension is not given that
// extension's type.
constexpr std::string_view kFolderType = "public.folder";

bool fits(const Detection& d) {
    // A detection without a single value, such as one that has only split values, has nothing to
    // measure here.
    if (!d.value) return true;
    return Limits::valueFits(d.proposal.kind, static_cast<std::int64_t>(d.value->count()));
}

}  // namespace

// Members are initialised in the order the class declares them, not the order of this list: table_
// has to come before everything built from it, and naming_ before singles_ and blocks_. The rules
// pointer must not be null, as it is dereferenced here.
Detector::Detector(std::shared_ptr<const RuleTable> rules, Clock now)
    : table_(std::move(rules)),
      pipeline_(table_),
      now_(std::move(now)),
      naming_(std::make_shared<const VendorTables::Naming>(VendorTables::buildNaming(*table_))),
      singles_(table_, naming_),
      blocks_(table_, naming_) {}

Detector::Detector(RuleTable rules, Clock now)
    : Detector(std::make_shared<const RuleTable>(std::move(rules)), std::move(now)) {}

Detector Detector::bundled(Clock now) {
    Detector detector(RuleTable::bundled(), std::move(now));
    // The file's text and its copies were the load's alone; a detection's
    // texts are of other sizes and map pages of their own.
    WipedBlocks::letGoOfKeptPages();
    return detector;
}

DetectContext Detector::context(const std::optional<Source>& source, std::optional<Units> fileName) const {
    DetectContext c;
    if (source) {
        c.sourceHost = source->host;
        c.sourceApp = source->app;
    }
    c.fileName = std::move(fileName);
    // An empty clock function falls back to the system clock. The context counts in milliseconds,
    // so 1,700,000,000 seconds becomes 1,700,000,000,000.
    c.now = (now_ ? secondsSince1970(now_()) : secondsSince1970(systemNow())) * 1000.0;
    return c;
}

// ---- Text flow ----

void Detector::preparePages() noexcept {
    // UTF-8 text never decodes to more UTF-16 units than it has bytes, so two bytes for each
    // allowed byte covers the longest text detect() accepts.
    WipedBlocks::prepare(static_cast<std::size_t>(kMaxTextBytes) * sizeof(char16_t));
}

Detection Detector::detect(const SecretBytes& text, const std::optional<Source>& source, Language language) const {
    // Checked before decoding, so an oversized text costs no conversion.
    if (static_cast<std::int64_t>(text.count()) > kMaxTextBytes) {
        return Proposals::plainNote(Refusal::tooMuchText, ItemKind::note);
    }
    std::optional<Units> units = Units::fromSecret(text);
    if (!units) return Proposals::plainNote(Refusal::binary, ItemKind::note);
    const DetectContext ctx = context(source, std::nullopt);
    // A whole text longer than a note holds would be refused by the caps
    // whatever it was read as, so the pipeline refuses it before it reads it
    // as one value.
    Reading reading =
        read(std::move(*units), ctx, source, language, nullptr, static_cast<std::size_t>(Limits::noteBytes));
    // read() takes the units by rvalue reference, which does not by itself empty them; whatever is
    // still here is wiped.
    units->wipe();
    return capped(std::move(reading.detection));
}

Detector::Reading Detector::read(Units&& units, const DetectContext& ctx, const std::optional<Source>& source,
                                 Language language, const FileHint* hint, std::size_t keptWholeBytes) const {
    // A block's proposal reads only the kind of each entry's verdict.
    PipelineResult result =
        pipeline_.run(std::move(units), ctx, Pipeline::EntryVerdicts::kindOnly, keptWholeBytes);
    // The result is wiped right after this call, so the reading must own its values and not point
    // into the result.
    Reading reading = readResult(result, ctx, source, language, hint);
    result.wipe();
    return reading;
}

Detector::Reading Detector::readResult(const PipelineResult& r, const DetectContext& ctx,
                                       const std::optional<Source>& source, Language language,
                                       const FileHint* hint) const {
    Reading reading;
    // Rule-less shapes of the whole text: a Wi-Fi network, then, when no
    // finding has a candidate and the text is not an env file's, a login.
    const auto shaped = [&] {
        const bool anyCandidate = std::any_of(r.findings.begin(), r.findings.end(),
                                              [](const FindingRef& f) { return !f->candidates.empty(); });
        // Tried even when a rule has a candidate; only the login shape gives way to candidates.
        if (auto wifi = PouchShapes::wifi(r.text)) {
            reading.detection = singles_.wifiProposal(wifi->name, wifi->password, language);
            reading.recognised = true;
            return true;
        }
        if (!anyCandidate && !(hint != nullptr && Files::isEnvFileName(hint->file))) {
            if (auto login = PouchShapes::login(r.text)) {
                reading.detection = singles_.loginProposal(login->user, login->password, login->site, language);
                reading.recognised = true;
                return true;
            }
        }
        return false;
    };
    switch (r.format) {
        // Besides refusals for size, other refused texts with content also get the shape check
        // before the refusal stands.
        case PipelineFormat::refused:
            // A text refused only as too long to keep whole may still be a
            // network or a login, whose values are short.
            if (!r.text.empty() && shaped()) return reading;
            reading.detection = Proposals::plainNote(
                r.verdict.refused == "tooLarge" ? Refusal::tooMuchText : Refusal::binary, ItemKind::note);
            return reading;
        case PipelineFormat::empty:
            reading.detection = Proposals::plainNote(Refusal::empty, ItemKind::note);
            return reading;
        case PipelineFormat::single:
        case PipelineFormat::block:
        case PipelineFormat::structured: break;
    }
    // A recognised shape takes precedence over the findings, blocks included.
    if (shaped()) return reading;

    // Two or more findings are handled as a block even when the format is single or structured.
    if (r.format == PipelineFormat::block || r.findings.size() >= 2) {
        if (auto block = blocks_.blockProposal(r, language, hint)) {
            reading.detection = std::move(*block);
            reading.recognised = true;
            // Tells the file flow to keep the file's own bytes as the value instead of the text
            // read out of it.
            reading.wholeFile = true;
        } else {
            // recognised stays unset here, so a pasted text gets this note while a file falls back
            // to the proposal made from its name.
            reading.detection = BlockProposals::blockNote(r.text);
        }
        return reading;
    }
    if (r.findings.size() == 1) {
        const Finding& f = *r.findings.front();
        if (!f.candidates.empty()) {
            reading.detection = singles_.ruleProposal(f, r.format, language, hint);
            reading.recognised = true;
            // A structured file stands for its value as a whole only when that value spans lines
            // and was not found inside another; otherwise just the value is kept.
            reading.wholeFile = r.format == PipelineFormat::structured && f.value.contains(u'\n') && !f.inner;
            return reading;
        }
        if (auto shaped = singles_.shapeProposal(f, r.text, ctx, source, language, hint)) {
            reading.detection = std::move(*shaped);
            reading.recognised = true;
            reading.wholeFile = reading.detection.proposal.kind == ItemKind::codes;
            return reading;
        }
        // Not marked as recognised: this serves pasted text, and the file flow discards it in
        // favour of its own proposal.
        reading.detection = singles_.fallbackProposal(f, r.text, language, hint);
        return reading;
    }
    reading.detection = Proposals::plainNote(Refusal::empty, ItemKind::note);
    return reading;
}

Detection Detector::capped(Detection d) {
    // With split rows the proposal passes unchanged, whatever the size of its single value.
    if (!d.value || !d.proposal.split.empty()) return d;
    const auto bytes = static_cast<std::int64_t>(d.value->count());
    const ItemKind kind = d.proposal.kind;
    // A value too long for a key, password or code list is offered as a note instead. The new
    // proposal carries over only the category and the line count; title, rule and choices are
    // dropped.
    if ((kind == ItemKind::key || kind == ItemKind::password || kind == ItemKind::codes) && bytes > Limits::keyBytes) {
        Proposal note;
        note.kind = ItemKind::note;
        note.category = d.proposal.category;
        note.kindLabel = {"Note", "노트"};
        note.known = true;
        note.lines = d.proposal.lines;
        d.proposal = std::move(note);
    }
    // Reads the kind again, because the step above may have just made it a note. An overlong key
    // thus stays as a note if it fits one and is refused only beyond noteBytes.
    if (d.proposal.kind == ItemKind::note && bytes > Limits::noteBytes) {
        d.wipe();
        return Proposals::plainNote(Refusal::tooMuchText, ItemKind::note);
    }
    return d;
}

// ---- File flow ----

std::optional<Proposal> Detector::appleKeyFileProposal(const FileInfo& file, Language language) const {
    // A .p8 file may hold either of these keys and the name alone does not tell which, so both are
    // offered as choices. If the table lacks either rule the answer is none, and the caller goes
    // on with the ordinary file type.
    const Rule* asc = table_->rule("apple.asc-key");
    const Rule* apns = table_->rule("apple.apns-key");
    if (asc == nullptr || apns == nullptr) return std::nullopt;
    const std::set<std::string, std::less<>> ids{asc->id, apns->id};
    Proposal p;
    p.choices = {BlockProposals::choice(std::nullopt, *asc, ids, language),
                 BlockProposals::choice(std::nullopt, *apns, ids, language)};
    // The proposal's own title, category, label and rule follow the first choice, so that one is
    // the default.
    p.title = p.choices.front().title;
    p.kind = ItemKind::file;
    p.category = Categories::categoryOfRule(*asc);
    p.kindLabel = BlockProposals::ruleLabel(*asc, std::nullopt);
    p.ruleId = asc->id;
    p.known = true;
    p.file = file;
    return p;
}

Proposal Detector::fileProposal(std::string_view file, std::int64_t size, std::int64_t keptBytes,
                                Language language) const {
    const std::string name = Files::cleanName(file);
    const std::string ext = Files::fileExtension(file).value_or("");
    // Only the size shown is raised to zero; the checks below use the size as given, so a negative
    // one is refused as empty.
    const FileInfo info{name, Files::typeIdentifier(ext), std::max<std::int64_t>(size, 0)};
    Proposal p;
    p.title = Files::title(file);
    p.file = info;
    // Title and file details are already filled in, so a refused file can still be shown by name.
    const auto refuse = [&](Refusal why) {
        p.kind = ItemKind::file;
        p.category = Category::documents;
        p.kindLabel = {"File", "파일"};
        p.known = false;
        p.refusal = why;
        return p;
    };
    if (size > Limits::fileBytes) return refuse(Refusal::tooBig);
    if (size < 1) return refuse(Refusal::empty);
    if (ext == "p8") {
        if (auto apple = appleKeyFileProposal(info, language)) return *apple;
    }
    // An env file is proposed as a note only while it fits one; a larger one
    // is kept as a file.
    if (Files::isEnvFileName(file) && std::max(size, keptBytes) <= Limits::noteBytes) {
        p.title = BlockProposals::configTitle(file);
        p.kind = ItemKind::note;
        p.category = Category::dev;
        p.kindLabel = {".env block", ".env 블록"};
        p.known = true;
        return p;
    }
    const Files::TypeFacts facts = Files::typeFacts(ext);
    p.kind = facts.kind;
    p.category = facts.category;
    p.kindLabel = facts.label;
    p.ruleId = facts.ruleId;
    p.known = true;
    return p;
}

Detection Detector::detect(std::string_view file, const SecretBytes& bytes, std::optional<std::int64_t> size,
                           const std::optional<Source>& source, Language language) const {
    const auto count = static_cast<std::int64_t>(bytes.count());
    // A size given by the caller counts even when it disagrees with the bytes: size 0 with 5 bytes
    // present is refused as empty.
    const std::int64_t s = size.value_or(count);
    // The bytes themselves are what would be kept, whatever size was given:
    // they too must fit a file, and an env file proposed as a note must fit
    // a note.
    Proposal p = fileProposal(file, count > Limits::fileBytes ? std::max(s, count) : s, std::max(s, count), language);
    // A refused file returns without a value, and its content is not read.
    if (p.refusal) {
        Detection refused;
        refused.proposal = std::move(p);
        return refused;
    }

    std::string ext = Files::fileExtension(file).value_or("");
    // Content is sniffed only for a name without an extension; an extension that is present is
    // taken at its word.
    if (ext.empty()) {
        const auto sniffed = bytes.withBytes([](std::span<const std::uint8_t> b) {
            // The cut to 16 bytes is bounded by the real length, because first() on a shorter span
            // would be undefined.
            return VendorTables::contentExtension(b.first(std::min<std::size_t>(b.size(), 16)));
        });
        if (sniffed) {
            const Files::TypeFacts facts = Files::typeFacts(*sniffed);
            p.kind = facts.kind;
            p.category = facts.category;
            p.kindLabel = facts.label;
            p.ruleId = facts.ruleId;
            p.known = true;
            p.file = FileInfo{p.file ? p.file->name : Files::cleanName(file), Files::typeIdentifier(*sniffed), s};
            // The sniffed extension also decides below whether the content is read as text.
            ext = *sniffed;
        }
    }

    // The fallback for everything below: the proposal from the name, with a copy of the whole
    // file. Each later exit either returns it or has moved or wiped its value.
    Detection base;
    base.proposal = p;
    base.value = bytes.copy();
    // These files are kept as they are, without a look at their text.
    if (VendorTables::isBinaryExtension(ext) || count > kMaxFileTextBytes || count == 0) return base;

    std::optional<Units> units = Units::fromSecret(bytes);
    // Bytes that do not decode are no refusal here, unlike in the text flow: the file is simply
    // kept as a file.
    if (!units) return base;
    if (units->empty() || TextChecks::isBinary(*units)) {
        units->wipe();
        return base;
    }
    const DetectContext ctx = context(source, Units::fromString(file));
    const FileHint hint{std::string(file), p};
    Reading reading = read(std::move(*units), ctx, source, language, &hint);
    units->wipe();

    if (!reading.recognised || reading.detection.proposal.refusal) {
        reading.detection.wipe();
        return base;
    }
    if (reading.wholeFile) {
        Detection whole;
        // The proposal and split values come from the reading and the main value from the file
        // itself, so the reading's own value is wiped as surplus.
        whole.proposal = std::move(reading.detection.proposal);
        if (reading.detection.value) reading.detection.value->wipe();
        whole.value = std::move(base.value);
        whole.splitValues = std::move(reading.detection.splitValues);
        if (fits(whole)) return whole;
        whole.value.reset();
        whole.wipe();
        // The fallback's value was moved into the rejected detection above, so it is copied again
        // from the caller's bytes.
        base.value = bytes.copy();
        return base;
    }
    if (!fits(reading.detection)) {
        reading.detection.wipe();
        return base;
    }
    // Only the value read from the content is kept from here on, so the copy of the whole file is
    // wiped.
    base.wipe();
    // A member of a local is not moved implicitly on return; without the move its values would be
    // copied.
    return std::move(reading.detection);
}

Proposal Detector::facts(std::string_view name, std::int64_t size, bool isFolder, Language language) const {
    if (isFolder) {
        const std::string clean = Files::cleanName(name);
        Proposal p;
        p.title = Proposals::cutTo60(clean);
        p.kind = ItemKind::file;
        p.category = Category::documents;
        p.kindLabel = {"File", "파일"};
        p.known = false;
        p.file = FileInfo{clean, std::string(kFolderType), std::max<std::int64_t>(size, 0)};
        p.refusal = Refusal::folder;
        return p;
    }
    // There are no bytes to count yet, so the stated size stands for both sizes.
    return fileProposal(name, size, size, language);
}

// ---- The user's own changes ----

Proposal Detector::choose(const Choice& choice, const Proposal& proposal, Language language) const {
    return ChoiceRecast::choose(*table_, choice, proposal, language);
}

Proposal Detector::recast(const Proposal& proposal, ItemKind kind, Language language) const {
    return ChoiceRecast::recast(*table_, proposal, kind, language);
}

std::string Detector::uniqueTitle(const std::string& title, const std::set<std::string>& taken) {
    return ChoiceRecast::uniqueTitle(title, taken);
}

Proposal Detector::propose(const SecretBytes& text, const std::optional<Source>& source, Language language) const {
    Detection d = detect(text, source, language);
    // Wiping clears the values and leaves the proposal untouched, so it can still be moved out
    // afterwards.
    d.wipe();
    return std::move(d.proposal);
}

Proposal Detector::propose(std::string_view file, const SecretBytes& bytes, std::optional<std::int64_t> size,
                           const std::optional<Source>& source, Language language) const {
    Detection d = detect(file, bytes, size, source, language);
    d.wipe();
    return std::move(d.proposal);
}

}  // namespace morvane::detect
