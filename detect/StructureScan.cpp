#include "detect/StructureScan.h"

#include <algorithm>

namespace morvane::detect::Structure {

std::optional<StructureHit> labelledPrivateKeyHit(const Units& text, const DetectContext& context) {
    const std::ptrdiff_t i = text.index(std::u16string_view(u"-----BEGIN "));
    if (i <= 0 || static_cast<std::size_t>(i) > kMaxKeyLabelUnits) return std::nullopt;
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
    block.wipe();
    if (!hit || hit->notSecret) {
        if (hit) hit->wipe();
        return std::nullopt;
    }
    return hit;
}

std::optional<StructureHit> scan(const Units& text, const DetectContext& context, const RuleTable& table) {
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
    if (text.contains(std::u16string_view(u"://"))) {
        if (auto hit = urlHit(text, table)) return hit;
    }
    return std::nullopt;
}

}  // namespace morvane::detect::Structure
