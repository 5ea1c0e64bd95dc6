#include "detect/Detection.h"

#include <utility>

#include "detect/FileFacts.h"

namespace morvane::detect {

void Detection::wipe() noexcept {
    if (value) value->wipe();
    for (auto& v : splitValues) v.wipe();
}

namespace Proposals {

std::string cutTo(std::string title, std::size_t limit) {
    if (Files::characterCount(title) <= limit) return title;
    return Files::trimSpaces(Files::prefixCharacters(title, limit));
}

std::string cutTo60(std::string title) { return cutTo(std::move(title), 60); }

Detection plainNote(Refusal refusal, ItemKind kind) {
    Detection d;
    d.proposal.title.clear();
    d.proposal.kind = kind;
    d.proposal.category = Category::other;
    d.proposal.kindLabel = kind == ItemKind::file ? LocalizedText("File", "파일") : LocalizedText("Note", "노트");
    d.proposal.known = false;
    d.proposal.refusal = refusal;
    d.proposal.splitByDefault = false;
    return d;
}

std::int64_t lineCount(const Units& text) {
    std::int64_t n = 1;
    for (char16_t u : text) n += u == u'\n' ? 1 : 0;
    return n;
}

}  // namespace Proposals
}  // namespace morvane::detect
