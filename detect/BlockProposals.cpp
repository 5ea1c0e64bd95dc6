#include "detect/BlockProposals.h"

#include <algorithm>
#include <string_view>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>

#include "detect/FileFacts.h"
#include "detect/Labels.h"
#include "model/Limits.h"

namespace morvane::detect {

BlockProposals::BlockProposals(std::shared_ptr<const RuleTable> table,
                               std::shared_ptr<const VendorTables::Naming> naming)
    : table_(std::move(table)), naming_(std::move(naming)) {}

LocalizedText BlockProposals::ruleLabel(const Rule& rule, std::optional<ModeId> mode) {
    return {Labels::rule(rule.label, Language::en, mode), Labels::rule(rule.label, Language::ko, mode)};
}

std::optional<LocalizedText> BlockProposals::sharedFamily(const std::vector<const Rule*>& rules) {
    if (rules.empty() || !rules.front()->family) return std::nullopt;
    const std::string& en = rules.front()->family->en;
    for (const Rule* r : rules) {
        if (!r->family || r->family->en != en) return std::nullopt;
    }
    return *rules.front()->family;
}

std::vector<const Rule*> BlockProposals::rulesOf(const std::vector<Candidate>& candidates) const {
    std::vector<const Rule*> rules;
    rules.reserve(candidates.size());
    for (const auto& c : candidates) {
        if (c.rule < table_->rules().size()) rules.push_back(&table_->rules()[c.rule]);
    }
    return rules;
}

std::optional<Detection> BlockProposals::blockProposal(const PipelineResult& result, Language language,
                                                       const FileHint* hint) const {
    const Rule* structured = nullptr;
    if (result.format == PipelineFormat::structured && result.verdict.classification.ruleId) {
        structured = table_->rule(*result.verdict.classification.ruleId);
    }
    if (hint != nullptr && structured == nullptr && !isConfigFile(hint->file)) return std::nullopt;

    Detection d;
    d.splitValues.reserve(result.findings.size());
    for (const auto& f : result.findings) d.splitValues.push_back(f->value.toSecretBytes());
    std::vector<SplitRow> rows = splitRows(result.findings, d.splitValues, language);

    // Each name once, in order of first use. A named row already holds the
    // name as text, so the names are looked up as views of the rows' names
    // (or of `spare`, for a finding without a row) and copied once each.
    std::vector<std::string> names;
    {
        std::vector<std::string> spare;
        for (std::size_t i = rows.size(); i < result.findings.size(); ++i) {
            if (result.findings[i]->name) spare.push_back(result.findings[i]->name->toPlainString());
        }
        // The names seen so far, in an open-addressed table of views into
        // rows and spare (which outlive it): one allocation for all of them.
        std::size_t slots = 16;
        while (slots < 2 * result.findings.size()) slots *= 2;
        std::vector<std::string_view> seen(slots);
        std::vector<bool> used(slots);
        const auto firstUse = [&](std::string_view n) {
            for (std::size_t s = std::hash<std::string_view>{}(n) & (slots - 1);; s = (s + 1) & (slots - 1)) {
                if (!used[s]) {
                    used[s] = true;
                    seen[s] = n;
                    return true;
                }
                if (seen[s] == n) return false;
            }
        };
        std::size_t nextSpare = 0;
        for (std::size_t i = 0; i < result.findings.size(); ++i) {
            if (!result.findings[i]->name) continue;
            const std::string_view n = i < rows.size() ? std::string_view(rows[i].envName) : spare[nextSpare++];
            if (firstUse(n)) names.emplace_back(n);
        }
    }

    bool secretLike = false;
    for (const auto& f : result.findings) {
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
            p.kind = secretLike && rows.size() >= 2 && rows.size() <= 10 ? ItemKind::key : ItemKind::note;
        }
        p.category = Category::dev;
        p.kindLabel = Labels::block(result.blockFormat.value_or(BlockFormat::env));
    }
    p.lines = result.verdict.block ? static_cast<std::int64_t>(result.verdict.block->lines)
                                   : Proposals::lineCount(result.text);
    p.known = true;
    if (!names.empty()) p.names = std::move(names);
    if (hint != nullptr) p.file = hint->proposal.file;
    p.splitByDefault = Proposal::defaultSplitByDefault(p.kind, rows);
    p.split = std::move(rows);
    d.value = result.text.toSecretBytes();
    return d;
}

Detection BlockProposals::blockNote(const Units& text) {
    SecretBytes value = text.toSecretBytes();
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

std::vector<SplitRow> BlockProposals::splitRows(const std::vector<FindingRef>& findings,
                                                const std::vector<SecretBytes>& values, Language language) const {
    std::vector<SplitRow> rows;
    const std::size_t n = std::min(findings.size(), values.size());
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The characters of the UTF-8 value: the bytes that begin one.
        const std::size_t characters = values[i].withBytes([](std::span<const std::uint8_t> bytes) {
            return static_cast<std::size_t>(
                std::count_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x80 || b > 0xBF; }));
        });
        rows.push_back(splitRow(*findings[i], static_cast<std::int64_t>(characters), language));
    }
    return rows;
}

SplitRow BlockProposals::splitRow(const Finding& finding, std::int64_t characters, Language language) const {
    const std::vector<const Rule*> rules = rulesOf(finding.candidates);
    SplitRow row;
    // The title from the name is only read when no single rule or shared
    // family names the row.
    auto titleFromName = [&]() -> std::string {
        return finding.name ? Labels::titleFromName(*finding.name, naming_->brandWords) : std::string();
    };
    if (finding.name) {
        row.envName = finding.name->toPlainString();
    } else {
        row.envName = rules.empty() ? std::string() : rules.front()->names.canonical;
    }
    const VerdictKind kind = finding.verdict.kind;
    const bool secret = kind == VerdictKind::secret || kind == VerdictKind::identifier ||
                        kind == VerdictKind::random || kind == VerdictKind::unknown;
    const auto valueUnits = static_cast<std::int64_t>(finding.value.size());
    if (rules.empty()) {
        row.category = Category::dev;
        row.kindLabel = secret ? Labels::keyLength(valueUnits) : LocalizedText("Not a secret", "비밀 값 아님");
        row.secret = secret;
        row.title = titleFromName();
    } else if (rules.size() == 1) {
        const Rule& r = *rules.front();
        const std::optional<ModeId> mode = finding.candidates.front().mode;
        row.title = Proposals::cutTo60(Labels::rule(r.label, language, mode));
        row.category = Categories::categoryOfRule(r);
        row.kindLabel = ruleLabel(r, mode);
        row.ruleId = r.id;
        row.secret = secret;
    } else {
        if (auto family = sharedFamily(rules)) {
            row.title = Proposals::cutTo60(family->text(language));
            row.kindLabel = *family;
        } else {
            row.title = titleFromName();
            row.kindLabel = Labels::keyLength(valueUnits);
        }
        const Category c = Categories::categoryOfRules(rules);
        row.category = c == Category::other ? Category::dev : c;
        row.secret = secret;
    }
    row.length = characters;
    return row;
}

std::vector<Choice> BlockProposals::choices(const std::vector<Candidate>& candidates,
                                            const std::vector<const Rule*>& rules,
                                            const std::set<std::string, std::less<>>& ids, Language language) {
    std::vector<Choice> out;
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
        c.id += '|';
        c.id += modeName(*mode);
    }
    c.label = Labels::choice(rule, ids.size() == 1);
    c.title = Proposals::cutTo60(Labels::rule(rule.label, language, mode));
    c.ruleId = rule.id;
    return c;
}

bool BlockProposals::isConfigFile(std::string_view file) {
    if (Files::isEnvFileName(file)) return true;
    std::string name = Files::cleanName(file);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; });
    if (name == "credentials") return true;
    const auto ext = Files::fileExtension(file).value_or("");
    return ext == "ini" || ext == "cfg" || ext == "conf" || ext == "properties";
}

std::string BlockProposals::configTitle(std::string_view file) {
    std::string name = Files::cleanName(file);
    if (auto folder = Files::parentFolderName(file); folder && !folder->empty() && *folder != "." && *folder != "..") {
        name = *folder + " " + name;
    }
    return Proposals::cutTo60(std::move(name));
}

}  // namespace morvane::detect
