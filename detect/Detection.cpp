#include "detect/Detection.h"

#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/FileFacts.h"

namespace morvane::detect {

void Detection::wipe() noexcept {
    if (value) value->wipe();
    for (auto& v : splitValues) v.wipe();
}

namespace Proposals {

std::string cutTo(std::string title, std::size_t limit) {
    // Every character takes at least one byte: a title of no more bytes
    // than the limit is not counted.
    if (title.size() <= limit) return title;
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
    std::size_t i = 0;
#if defined(__SSE2__)
    // Eight units at a time: two mask bits for each line feed.
    const __m128i lf = _mm_set1_epi16(u'\n');
    for (; i + 8 <= text.size(); i += 8) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        // One bit per line feed; each is cleared in turn as it is counted.
        unsigned bits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpeq_epi16(block, lf), _mm_setzero_si128())));
        while (bits != 0) {
            bits &= bits - 1;
            ++n;
        }
    }
#endif
    for (; i < text.size(); ++i) n += text[i] == u'\n' ? 1 : 0;
    return n;
}

}  // namespace Proposals
}  // namespace morvane::detect
