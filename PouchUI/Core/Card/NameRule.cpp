#include "PouchUI/Core/Card/NameRule.h"

#include <cstdint>
#include <span>

#include "model/NameFragment.h"

namespace morvane::NameRule {
namespace {

struct Word {
    std::size_t at = 0;  // byte offset in the joined title
    std::string text;
};

std::string joined(const std::vector<Word>& words) {
    std::string out;
    for (const Word& w : words) {
        if (!out.empty()) out += ' ';
        out += w.text;
    }
    return out;
}

std::vector<Word> split(std::string_view title) {
    std::vector<Word> out;
    std::size_t i = 0;
    while (i < title.size()) {
        while (i < title.size() && title[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < title.size() && title[i] != ' ') ++i;
        if (i > start) out.push_back(Word{0, std::string(title.substr(start, i - start))});
    }
    return out;
}

// Where in the text the first clashing run of bytes starts.
std::optional<std::size_t> firstClash(const std::string& text, std::span<const std::uint8_t> value) {
    if (text.size() < nameFragmentBytes) return std::nullopt;
    for (std::size_t i = 0; i + nameFragmentBytes <= text.size(); ++i) {
        if (sharesNameFragment(std::string_view(text).substr(i, nameFragmentBytes), value)) return i;
    }
    return std::nullopt;
}

bool isLowerAscii(char c) { return c >= 'a' && c <= 'z'; }
bool isUpperAscii(char c) { return c >= 'A' && c <= 'Z'; }

std::string safeOr(std::string_view title, std::string_view fallback, const SecretBytes& value) {
    std::string out = safeTitle(title, value);
    if (out.empty() && !fallback.empty()) out = safeTitle(fallback, value);
    return out;
}

bool checked(ItemKind kind) { return kind == ItemKind::key || kind == ItemKind::password; }

}  // namespace

bool clashes(std::string_view name, const SecretBytes& value) {
    return value.withBytes([&](std::span<const std::uint8_t> b) { return sharesNameFragment(name, b); });
}

std::string safeTitle(std::string_view title, const SecretBytes& value) {
    if (!clashes(title, value)) return std::string(title);
    std::vector<Word> words = split(title);
    value.withBytes([&](std::span<const std::uint8_t> b) {
        while (!words.empty()) {
            std::size_t at = 0;
            for (Word& w : words) {
                w.at = at;
                at += w.text.size() + 1;
            }
            const auto clash = firstClash(joined(words), b);
            if (!clash) break;
            const std::size_t end = *clash + nameFragmentBytes;
            std::erase_if(words, [&](const Word& w) { return w.at < end && w.at + w.text.size() > *clash; });
        }
    });
    std::string out = joined(words);
    if (!out.empty() && !title.empty() && isUpperAscii(title.front()) && isLowerAscii(out.front()))
        out.front() = static_cast<char>(out.front() - 'a' + 'A');
    return out;
}

void mend(Proposal& proposal, const SecretBytes* value, const std::vector<SecretBytes>& rowValues,
          Language language) {
    if (value && checked(proposal.kind)) {
        proposal.title = safeOr(proposal.title, proposal.kindLabel.text(language), *value);
        if (proposal.envName && clashes(*proposal.envName, *value)) proposal.envName.reset();
        for (Choice& c : proposal.choices) c.title = safeOr(c.title, c.label.text(language), *value);
    }
    for (std::size_t i = 0; i < proposal.split.size() && i < rowValues.size(); ++i) {
        SplitRow& row = proposal.split[i];
        row.title = safeOr(row.title, row.kindLabel.text(language), rowValues[i]);
        if (clashes(row.envName, rowValues[i])) row.envName.clear();
    }
}

}  // namespace morvane::NameRule
