/*
 * Turns the findings of one pipeline result into a single proposal that carries the whole text, a
 * secret buffer per finding and a split row per finding. Findings, split values and rows run in
 * the same order, so one index addresses the same value in all three lists. The constructor works
 * out categories and labels for the whole rule table, and fillRow, which both blockProposal and
 * splitRow go through, looks them up by rule position. The const methods change no member, and the
 * static helpers depend on their arguments alone.
 */
#include "detect/BlockProposals.h"

#include <algorithm>
#include <string_view>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <utility>

#include "detect/FileFacts.h"
#include "detect/Labels.h"
#include "model/Limits.h"

namespace morvane::detect {

// Both caches are filled in table order, so a candidate's rule number indexes them directly. The
// body reads table_ because the parameter has already been moved from, and the table must not be
// null.
BlockProposals::BlockProposals(std::shared_ptr<const RuleTable> table,
                               std::shared_ptr<const VendorTables::Naming> naming)
    : table_(std::move(table)), naming_(std::move(naming)) {
    categories_.reserve(table_->rules().size());
    ruleLabels_.reserve(table_->rules().size());
    for (const Rule& rule : table_->rules()) {
        categories_.push_back(Categories::categoryOfRule(rule));
        auto& labels = ruleLabels_.emplace_back();
        labels[0] = ruleLabel(rule, std::nullopt);
        // Slot 0 is the label without a mode, so a mode's number is shifted by one: mode 0 goes to
        // slot 1, mode 2 to slot 3. The array has four slots, so a mode number above 2 would need
        // a larger one.
        for (const ModeId mode : kAllModes) labels[1 + static_cast<std::size_t>(mode)] = ruleLabel(rule, mode);
    }
}

LocalizedText BlockProposals::ruleLabel(const Rule& rule, std::optional<ModeId> mode) {
    return {Labels::rule(rule.label, Language::en, mode), Labels::rule(rule.label, Language::ko, mode)};
}

// One rule without a family, or with another English text, is enough for none, as is an empty
// list. The family returned is the first rule's, so its Korean text is used even if a later rule's
// differs.
std::optional<LocalizedText> BlockProposals::sharedFamily(const std::vector<const Rule*>& rules) {
    if (rules.empty() || !rules.front()->family) return std::nullopt;
    const std::string& en = rules.front()->family->en;
    for (const Rule* r : rules) {
        if (!r->family || r->family->en != en) return std::nullopt;
    }
    return *rules.front()->family;
}

// The result can be shorter than the candidates when a position is skipped. The pointers lead into
// the table's own rules, so they must not outlive it.
std::vector<const Rule*> BlockProposals::rulesOf(const std::vector<Candidate>& candidates) const {
    std::vector<const Rule*> rules;
    rules.reserve(candidates.size());
    for (const auto& c : candidates) {
        if (c.rule < table_->rules().size()) rules.push_back(&table_->rules()[c.rule]);
    }
    return rules;
}

namespace {

// A hash of a name for the table of names seen: eight bytes at a time,
// every byte counted (names of a block often differ in one digit only).
std::size_t nameHash(std::string_view name) noexcept {
    constexpr std::uint64_t kMix = 0xBF58476D1CE4E5B9ull;
    // The length goes into the start value because the tail is padded with zeros: without it, a
    // short name and the same name followed by zero bytes would hash alike.
    std::uint64_t h = name.size() * 0x9E3779B97F4A7C15ull;
    std::size_t i = 0;
    for (; i + 8 <= name.size(); i += 8) {
        std::uint64_t w = 0;
        // Copied rather than read through a cast pointer, since the name's bytes need not be
        // aligned for a 64-bit read.
        std::memcpy(&w, name.data() + i, 8);
        h = (h ^ w) * kMix;
        // A multiplication carries differences only towards the higher bits, while the table picks
        // a slot by the lowest ones, so the high half is folded back down.
        h ^= h >> 31;
    }
    std::uint64_t tail = 0;
    // At most seven bytes are left, so the largest shift is 48. "AB" gives 0x4241. The cast to
    // unsigned char keeps a byte above 0x7F from being taken as negative.
    for (std::size_t k = 0; i + k < name.size(); ++k) tail |= std::uint64_t{static_cast<unsigned char>(name[i + k])} << (8 * k);
    h = (h ^ tail) * kMix;
    return static_cast<std::size_t>(h ^ (h >> 29));
}

}  // namespace

std::optional<Detection> BlockProposals::blockProposal(const PipelineResult& result, Language language,
                                                       const FileHint* hint) const {
    const Rule* structured = nullptr;
    // Stays null unless the result is structured and its rule id is found in the table. A rule
    // found here outranks the file hint below, both for accepting the file and for the title and
    // kind.
    if (result.format == PipelineFormat::structured && result.verdict.classification.ruleId) {
        structured = table_->rule(*result.verdict.classification.ruleId);
    }
    if (hint != nullptr && structured == nullptr && !isConfigFile(hint->file)) return std::nullopt;

    // Each value goes into its secret buffer and its row in one go; the
    // buffer gives the row's count of characters.
    Detection d;
    std::vector<SplitRow> rows;
    d.splitValues.reserve(result.findings.size());
    rows.reserve(result.findings.size());
    for (const auto& f : result.findings) {
        std::size_t characters = 0;
        d.splitValues.push_back(f->value.toSecretBytes(characters));
        fillRow(rows.emplace_back(), *f, static_cast<std::int64_t>(characters), language);
    }

    // Each name once, in order of first use. A named row already holds the
    // name as text: the first use of each is copied into `names`, and an
    // open-addressed table of positions in `names` tells a name seen before.
    std::vector<std::string> names;
    names.reserve(result.findings.size());
    {
        // A power of two, so that a mask can stand in for the remainder, and at least twice the
        // number of findings: 8 findings take 16 slots, 9 take 32. At least half the slots
        // therefore stay free, which is what ends the probing loop in firstUse.
        std::size_t slots = 16;
        while (slots < 2 * result.findings.size()) slots *= 2;
        std::vector<std::uint32_t> seen(slots);  // 1 + the position in names, 0 for a free slot
        // On a first use the slot is given the position the name is about to take, so the caller
        // must append the name to names before the next call. Two names that land on the same slot
        // are told apart by comparing the text, and the search moves on to the next slot, wrapping
        // at the end.
        const auto firstUse = [&](std::string_view n) {
            for (std::size_t s = nameHash(n) & (slots - 1);; s = (s + 1) & (slots - 1)) {
                if (seen[s] == 0) {
                    seen[s] = static_cast<std::uint32_t>(names.size() + 1);
                    return true;
                }
                if (names[seen[s] - 1] == n) return false;
            }
        };
        for (std::size_t i = 0; i < result.findings.size(); ++i) {
            // A row whose finding has no name may still carry its rule's canonical name in
            // envName. Such names are left out, so the list holds only names found with a value.
            if (!result.findings[i]->name) continue;
            const std::string_view n(rows[i].envName);
            if (firstUse(n)) names.emplace_back(n);
        }
    }

    bool secretLike = false;
    for (const auto& f : result.findings) {
        // A secret verdict counts only with at least one candidate, while a random one counts
        // without.
        if ((f->verdict.kind == VerdictKind::secret && !f->candidates.empty()) ||
            f->verdict.kind == VerdictKind::random) {
            secretLike = true;
            break;
        }
    }

    Proposal& p = d.proposal;
    if (structured != nullptr) {
        p.title = Proposals::cutTo60(Labels::rule(structured->label, language, std::nullopt));
        p.kind = ItemKind::key;
        p.category = Categories::categoryOfRule(*structured);
        p.kindLabel = ruleLabel(*structured, std::nullopt);
    } else {
        if (hint != nullptr) {
            p.title = configTitle(hint->file);
            p.kind = ItemKind::note;
        } else {
            p.title.clear();
            // Two to ten rows with at least one secret-like finding make a key; a single row, or
            // eleven, makes a note whatever it holds.
            p.kind = secretLike && rows.size() >= 2 && rows.size() <= 10 ? ItemKind::key : ItemKind::note;
        }
        p.category = Category::dev;
        p.kindLabel = Labels::block(result.blockFormat.value_or(BlockFormat::env));
    }
    p.lines = result.verdict.block ? static_cast<std::int64_t>(result.verdict.block->lines)
                                   : Proposals::lineCount(result.text);
    p.known = true;
    // Left unset, rather than set to an empty list, when no finding has a name.
    if (!names.empty()) p.names = std::move(names);
    if (hint != nullptr) p.file = hint->proposal.file;
    // Must come before the rows are moved into the proposal, as it reads them.
    p.splitByDefault = Proposal::defaultSplitByDefault(p.kind, rows);
    p.split = std::move(rows);
    d.value = result.text.toSecretBytes();
    return d;
}

Detection BlockProposals::blockNote(const Units& text) {
    SecretBytes value = text.toSecretBytes();
    // The limit applies to the encoded bytes, not to the text's units, so the text is converted
    // first. A text of exactly the limit is still accepted.
    if (static_cast<std::int64_t>(value.count()) > Limits::noteBytes) {
        value.wipe();
        return Proposals::plainNote(Refusal::tooMuchText, ItemKind::note);
    }
    Detection d;
    d.proposal.kind = ItemKind::note;
    d.proposal.category = Category::other;
    d.proposal.kindLabel = {"Note", "노트"};
    d.proposal.known = true;
    d.proposal.lines = Proposals::lineCount(text);
    d.value = std::move(value);
    return d;
}

SplitRow BlockProposals::splitRow(const Finding& finding, std::int64_t characters, Language language) const {
    SplitRow row;
    fillRow(row, finding, characters, language);
    return row;
}

// Expects a freshly made row: ruleId is set only when exactly one rule matches, and envName only
// when there is a name or a rule, so old contents would show through.
void BlockProposals::fillRow(SplitRow& row, const Finding& finding, std::int64_t characters,
                             Language language) const {
    const auto& all = table_->rules();
    // The first rule among the candidates and how many there are: a row
    // with one rule (most rows that have any) needs no list of them.
    const Rule* first = nullptr;
    std::size_t ruleCount = 0;
    for (const auto& c : finding.candidates) {
        if (c.rule >= all.size()) continue;
        if (first == nullptr) first = &all[c.rule];
        ++ruleCount;
    }
    // The title from the name is only read when no single rule or shared
    // family names the row. An identifier is ASCII, so a name that is not
    // has no title.
    bool asciiName = false;
    if (finding.name) {
        row.envName = finding.name->toPlainString();
        // Every unit that is not ASCII takes more than one byte.
        asciiName = row.envName.size() == finding.name->size();
    } else if (first != nullptr) {
        // With several candidates this is the canonical name of the first valid one.
        row.envName = first->names.canonical;
    }
    // Gives an empty title when the finding has no name of its own, even if envName was filled
    // from a rule, because asciiName is then still false.
    const auto titleFromName = [&]() -> std::string {
        return asciiName ? Labels::titleFromName(std::string_view(row.envName), naming_->brandWords) : std::string();
    };
    const VerdictKind kind = finding.verdict.kind;
    // An unknown verdict counts as secret too, so a value that could not be judged is marked like
    // one that was.
    const bool secret = kind == VerdictKind::secret || kind == VerdictKind::identifier ||
                        kind == VerdictKind::random || kind == VerdictKind::unknown;
    // Counted in units for the length label, whereas row.length takes the caller's count of
    // characters; the two can differ.
    const auto valueUnits = static_cast<std::int64_t>(finding.value.size());
    if (ruleCount == 0) {
        row.category = Category::dev;
        if (secret) {
            row.kindLabel = Labels::keyLength(valueUnits);
        } else {
            row.kindLabel.en.assign("Not a secret");
            row.kindLabel.ko.assign("비밀 값 아님");
        }
        row.secret = secret;
        row.title = titleFromName();
    } else if (ruleCount == 1) {
        const Rule& r = *first;
        const std::optional<ModeId> mode = finding.candidates.front().mode;
        // The label in the row's language is its title.
        const std::size_t position = static_cast<std::size_t>(first - all.data());
        row.kindLabel = ruleLabels_[position][mode ? 1 + static_cast<std::size_t>(*mode) : 0];
        const std::string& title = row.kindLabel.text(language);
        // Every character takes at least one byte: a title of no more bytes
        // than 60 is taken as it is.
        if (title.size() <= 60) {
            row.title = title;
        } else {
            row.title = Proposals::cutTo60(title);
        }
        row.category = categories_[position];
        row.ruleId = r.id;
        row.secret = secret;
    } else {
        const std::vector<const Rule*> rules = rulesOf(finding.candidates);
        if (auto family = sharedFamily(rules)) {
            // The title is read before the next line moves the family away.
            row.title = Proposals::cutTo60(family->text(language));
            row.kindLabel = std::move(*family);
        } else {
            row.title = titleFromName();
            row.kindLabel = Labels::keyLength(valueUnits);
        }
        const Category c = Categories::categoryOfRules(rules);
        // A row with several rules never ends up under other: it falls back to dev, as a row
        // without rules does.
        row.category = c == Category::other ? Category::dev : c;
        row.secret = secret;
    }
    row.length = characters;
}

std::vector<Choice> BlockProposals::choices(const std::vector<Candidate>& candidates,
                                            const std::vector<const Rule*>& rules,
                                            const std::set<std::string, std::less<>>& ids, Language language) {
    std::vector<Choice> out;
    // Entries are paired by index, so rules[i] has to be the rule of candidates[i]; whatever the
    // longer list has beyond the shorter one is dropped.
    const std::size_t n = std::min(candidates.size(), rules.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(choice(candidates[i].mode, *rules[i], ids, language));
    return out;
}

Choice BlockProposals::choice(std::optional<ModeId> mode, const Rule& rule,
                              const std::set<std::string, std::less<>>& ids, Language language) {
    Choice c;
    c.id = rule.id;
    if (mode) {
        // Keeps apart two choices of the same rule that differ only in mode; ruleId below stays
        // the plain id.
        c.id += '|';
        c.id += modeName(*mode);
    }
    // The set counts distinct rules, so one rule offered in two modes still passes true here.
    c.label = Labels::choice(rule, ids.size() == 1);
    c.title = Proposals::cutTo60(Labels::rule(rule.label, language, mode));
    c.ruleId = rule.id;
    return c;
}

bool BlockProposals::isConfigFile(std::string_view file) {
    if (Files::isEnvFileName(file)) return true;
    std::string name = Files::cleanName(file);
    // Folds only A to Z, independent of the locale, which is enough for the ASCII word compared
    // below.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    if (name == "credentials") return true;
    const auto ext = Files::fileExtension(file).value_or("");
    return ext == "ini" || ext == "cfg" || ext == "conf" || ext == "properties";
}

std::string BlockProposals::configTitle(std::string_view file) {
    std::string name = Files::cleanName(file);
    // The folders "." and ".." are passed over because they would say nothing in a title.
    if (auto folder = Files::parentFolderName(file); folder && !folder->empty() && *folder != "." && *folder != "..") {
        name = *folder + " " + name;
    }
    // The cut applies to the joined text, so a long folder name leaves less room for the file's
    // own.
    return Proposals::cutTo60(std::move(name));
}

}  // namespace morvane::detect
