/*
 * Applies a user's correction to a detected proposal and keeps titles distinct. Both choose and
 * recast work on a copy of the proposal and hand the original back unchanged when the request
 * cannot be met, so a caller sees no error. They take labels from the rule table where a rule is
 * known, while uniqueTitle compares titles in composed Unicode form. Nothing here keeps state
 * between calls.
 */
#include "detect/ChoiceRecast.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "detect/Detection.h"
#include "detect/Labels.h"
#include "detect/VendorTables.h"

namespace morvane::detect::ChoiceRecast {

namespace {

LocalizedText ruleLabel(const Rule& rule, std::optional<ModeId> mode) {
    return {Labels::rule(rule.label, Language::en, mode), Labels::rule(rule.label, Language::ko, mode)};
}

// The canonical composed form, so that NFC and NFD spellings compare equal.
std::string canonical(const std::string& text) {
    // ICU owns the NFC instance, so it is not deleted here. On failure the text comes back as it
    // was, and titles are then compared by their plain bytes.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return text;
    const icu::UnicodeString source = icu::UnicodeString::fromUTF8(text);
    const icu::UnicodeString composed = nfc->normalize(source, status);
    if (U_FAILURE(status)) return text;
    std::string out;
    composed.toUTF8String(out);
    return out;
}

}  // namespace

Proposal choose(const RuleTable& table, const Choice& choice, const Proposal& proposal, Language language) {
    std::vector<std::string_view> parts;
    const std::string_view id = choice.id;
    // An id is a rule id, optionally followed by a bar and a mode: "abc|x" gives "abc" and "x",
    // while "abc" and "abc|" give one part and so no mode.
    const auto bar = id.find('|');
    const std::string_view first = id.substr(0, bar);
    if (!first.empty()) parts.push_back(first);
    if (bar != std::string_view::npos && bar + 1 < id.size()) parts.push_back(id.substr(bar + 1));

    std::string ruleId;
    // An explicit rule id wins over the one in the id string; the mode still comes from the id.
    if (choice.ruleId) {
        ruleId = *choice.ruleId;
    } else if (!parts.empty()) {
        ruleId = std::string(parts.front());
    }
    std::optional<ModeId> mode;
    if (parts.size() == 2) mode = modeFromName(parts[1]);

    const Rule* rule = ruleId.empty() ? nullptr : table.rule(ruleId);
    if (rule == nullptr) return proposal;

    Proposal p = proposal;
    p.ruleId = rule->id;
    p.title = Proposals::cutTo60(Labels::rule(rule->label, language, mode));
    p.kindLabel = ruleLabel(*rule, mode);
    p.category = Categories::categoryOfRule(*rule);
    p.known = true;
    if (p.kind == ItemKind::key) {
        // The variable name follows the rule only if it is absent or is the canonical name of one
        // of the offered choices. Any other name is kept.
        std::set<std::string, std::less<>> chosenNames;
        for (const auto& c : proposal.choices) {
            if (!c.ruleId) continue;
            if (const Rule* r = table.rule(*c.ruleId)) chosenNames.insert(r->names.canonical);
        }
        if (!p.envName || chosenNames.contains(*p.envName)) p.envName = rule->names.canonical;
    }
    return p;
}

Proposal recast(const RuleTable& table, const Proposal& proposal, ItemKind kind, Language /*language*/) {
    const ItemKind from = proposal.kind;
    if (kind == from || !proposal.split.empty()) return proposal;
    // No conversion leads to or from codes and files, so their cases in the switch below are never
    // reached.
    if (kind == ItemKind::codes || kind == ItemKind::file || from == ItemKind::codes || from == ItemKind::file) {
        return proposal;
    }
    Proposal p = proposal;
    p.kind = kind;
    switch (kind) {
        case ItemKind::note:
            p.kindLabel = {"Note", "노트"};
            p.envName.reset();
            // A note carries a line count and no length; turning it back into a key therefore
            // yields the plain "Key" label unless a rule is known.
            if (!p.lines) p.lines = 1;
            p.length.reset();
            break;
        case ItemKind::password:
            p.kindLabel = {"Password", "암호"};
            p.envName.reset();
            p.lines.reset();
            if (p.category == Category::other) p.category = Category::accounts;
            break;
        case ItemKind::key: {
            const Rule* rule = p.ruleId ? table.rule(*p.ruleId) : nullptr;
            if (rule != nullptr) {
                p.kindLabel = ruleLabel(*rule, std::nullopt);
            } else if (!p.length) {
                p.kindLabel = {"Key", "키"};
            } else {
                p.kindLabel = Labels::keyLength(*p.length);
            }
            p.lines.reset();
            break;
        }
        case ItemKind::codes:
        case ItemKind::file: break;
    }
    return p;
}

// With "Key" and "Key 2" taken, "Key" becomes "Key 3". Only the comparison uses the composed form;
// the result keeps the spelling of the given title.
std::string uniqueTitle(const std::string& title, const std::set<std::string>& taken) {
    if (title.empty() || taken.empty()) return title;
    std::unordered_set<std::string> forms;
    forms.reserve(taken.size());
    for (const auto& t : taken) forms.insert(canonical(t));
    const std::string base = canonical(title);
    if (!forms.contains(base)) return title;
    // At most taken.size() + 1 tries: each taken title rules out one number.
    for (std::size_t n = 2;; ++n) {
        std::string suffix(1, ' ');
        suffix.append(std::to_string(n));
        std::string candidate = base;
        candidate.append(suffix);
        if (!forms.contains(candidate)) {
            std::string out = title;
            out.append(suffix);
            return out;
        }
    }
}

}  // namespace morvane::detect::ChoiceRecast
