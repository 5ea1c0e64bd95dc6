/*
 * Builds short English and Korean texts around a title or a number, and offers two stateless byte
 * helpers. isValidUTF8() walks its input one sequence at a time, and joinedSecret() assembles
 * three parts in a single scratch buffer.
 */
#include "PouchCore/Engine/EngineErrors.h"

#include <cstring>
#include <vector>

#include "model/Utf8.h"

namespace morvane {

LocalizedText renamedFromText(const std::string& previousTitle) {
    return LocalizedText("from \u201C" + previousTitle + "\u201D", "이전 이름: \u201C" + previousTitle + "\u201D");
}

LocalizedText fullText(std::int64_t count) {
    const std::string n = std::to_string(count);
    return LocalizedText("Your pouch is full · " + n + " things. Delete what you don't need, then try again.",
                         "파우치가 가득 찼습니다 · 항목 " + n + "개. 필요 없는 항목을 삭제한 뒤 다시 시도하십시오.");
}

// The Korean names the total first, so the numbers swap places: 2 of 5 reads "코드 5개 중 2번째".
LocalizedText codeText(std::int64_t number, std::int64_t total) {
    const std::string n = std::to_string(number);
    const std::string t = std::to_string(total);
    return LocalizedText("code " + n + " of " + t, "코드 " + t + "개 중 " + n + "번째");
}

LocalizedText replaceValueReason(const std::string& title) {
    return LocalizedText("replace the value of " + title, title + " 항목의 값 바꾸기");
}

LocalizedText restorePreviousReason(const std::string& title) {
    return LocalizedText("put back the previous value of " + title, title + " 항목의 이전 값 되돌리기");
}

bool isValidUTF8(std::span<const std::uint8_t> bytes) noexcept {
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = utf8SequenceLength(bytes, i);
        // Zero marks a malformed sequence and has to end the loop, since adding it to i would
        // never advance.
        if (length == 0) return false;
        i += length;
    }
    return true;
}

SecretBytes joinedSecret(std::span<const std::uint8_t> prefix, const SecretBytes& secret,
                         std::span<const std::uint8_t> suffix) {
    // Sized in full at once, so the buffer never moves and leaves an unwiped copy of the secret
    // behind.
    std::vector<std::uint8_t> scratch(prefix.size() + secret.count() + suffix.size(), 0);
    // An empty span may carry a null pointer, which memcpy should not be given even for 0 bytes;
    // hence the three emptiness checks.
    if (!prefix.empty()) std::memcpy(scratch.data(), prefix.data(), prefix.size());
    secret.withBytes([&](std::span<const std::uint8_t> s) {
        if (!s.empty()) std::memcpy(scratch.data() + prefix.size(), s.data(), s.size());
    });
    if (!suffix.empty()) std::memcpy(scratch.data() + prefix.size() + secret.count(), suffix.data(), suffix.size());
    SecretBytes joined(std::span<const std::uint8_t>(scratch.data(), scratch.size()));
    secureZero(scratch.data(), scratch.size());
    return joined;
}

}  // namespace morvane
