#include "detect/StructureScan.h"

#include <algorithm>

#include "detect/EmbeddedSecrets.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect::Structure {

namespace {

// Whether any structure can be in the text at all: every one of them needs
// a "-" (a PEM armour line, an SSH key type), a ":" (a URL, a kubeconfig),
// a line feed (a CSV of access keys, a list of public keys), an opening
// "{" (a service account) or exactly 62 units (an age recipient). Most
// values of a block hold none of these, and are passed over in one pass.
bool mayHoldStructure(const Units& text) noexcept {
    const std::size_t n = text.size();
    if (n == 0) return false;
    if (n == 62 || text[0] == u'{') return true;
    const char16_t* const v = text.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i dash = _mm_set1_epi16(static_cast<short>(u'-'));
    const __m128i colon = _mm_set1_epi16(static_cast<short>(u':'));
    const __m128i feed = _mm_set1_epi16(static_cast<short>(u'\n'));
    for (; i + 8 <= n; i += 8) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + i));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi16(b, dash), _mm_cmpeq_epi16(b, colon)), _mm_cmpeq_epi16(b, feed));
        if (_mm_movemask_epi8(hit) != 0) return true;
    }
#endif
    for (; i < n; ++i)
        if (v[i] == u'-' || v[i] == u':' || v[i] == u'\n') return true;
    return false;
}

}  // namespace

std::optional<StructureHit> labelledPrivateKeyHit(const Units& text, const DetectContext& context) {
    // Only the armour's first place matters, and it must be within the
    // label's length: the text after that is not searched for it.
    constexpr std::u16string_view kBegin = u"-----BEGIN ";
    const std::u16string_view head(text.data(), std::min(text.size(), kMaxKeyLabelUnits + kBegin.size()));
    const std::size_t at = head.find(kBegin);
    if (at == std::u16string_view::npos || at == 0 || at > kMaxKeyLabelUnits) return std::nullopt;
    const auto i = static_cast<std::ptrdiff_t>(at);
    const Units label = text.slice(0, i);
    const bool forbidden = std::any_of(label.begin(), label.end(), [](char16_t u) {
        return u == u'=' || u == u'{' || u == u'}' || u == u'"' || u == u'\'';
    });
    if (forbidden) return std::nullopt;
    std::size_t nonBlank = 0;
    for (const auto& piece : label.split(Units(u"\n"))) {
        if (!piece.trimmed().empty()) ++nonBlank;
    }
    if (nonBlank > 2) return std::nullopt;
    if (text.index(std::u16string_view(u"PRIVATE KEY-----"), i) < 0) return std::nullopt;
    const std::ptrdiff_t e = text.index(std::u16string_view(u"-----END "), i);
    if (e < 0) return std::nullopt;
    const std::ptrdiff_t f = text.index(std::u16string_view(u"-----"), e + 9);
    if (f < 0) return std::nullopt;
    if (!text.slice(f + 5).trimmed().empty()) return std::nullopt;
    Units block = text.slice(i, f + 5);
    auto hit = pemHit(block, context);
    // Behind a label such as "key: |" the lines of the block are indented;
    // the value is the armour without the indentation.
    if (hit && !hit->notSecret && (block.contains(std::u16string_view(u"\n ")) || block.contains(std::u16string_view(u"\n\t")))) {
        if (auto plain = embeddedKeyHit(block, context)) {
            hit->wipe();
            hit = std::move(plain);
        }
    }
    block.wipe();
    if (!hit || hit->notSecret) {
        if (hit) hit->wipe();
        return std::nullopt;
    }
    return hit;
}

std::optional<StructureHit> scan(const Units& text, const DetectContext& context, const RuleTable& table,
                                 bool urls) {
    if (!mayHoldStructure(text)) return std::nullopt;
    if (text.hasPrefix(std::u16string_view(u"-----BEGIN "))) {
        if (auto hit = pemHit(text, context)) return hit;
    }
    if (auto hit = labelledPrivateKeyHit(text, context)) return hit;
    if (isPublicKeyText(text)) return StructureHit::notSecretHit(NotSecretWhy::publicKey, text);
    if (auto hit = serviceAccountHit(text)) return hit;
    if (auto hit = awsCredentialsHit(text)) return hit;
    if (text.contains(std::u16string_view(u"kind:")) && text.contains(std::u16string_view(u"clusters:"))) {
        if (auto hit = kubeconfigHit(text)) return hit;
    }
    if (urls && text.contains(std::u16string_view(u"://"))) {
        if (auto hit = urlHit(text, table)) return hit;
    }
    return std::nullopt;
}

}  // namespace morvane::detect::Structure
