/*
 * Checks the built-in word list once and serves it as an array of views into its text. load()
 * compares the SHA-256, then splits at line feeds and checks the words; recoveryWordList() keeps
 * the outcome.
 */
#include "PouchCore/Crypto/RecoveryWordList.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "PouchCore/Crypto/KDigest.h"
#include "model/CoreError.h"
#include "model/Hex.h"

namespace morvane {
namespace detail {
extern const std::string_view kRecoveryWordListText;
}

namespace {

struct Loaded {
    std::array<std::string_view, kRecoveryWordCount> words{};
    bool ok = false;
};

Loaded load() {
    Loaded l;
    const std::string_view text = detail::kRecoveryWordListText;
    const auto digest = sha256(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (hexEncode(digest) != kRecoveryWordListSha256) return l;
    std::size_t count = 0, start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) return l;  // the file ends with a line feed
        const auto word = text.substr(start, end - start);
        // The count test comes before the store below, so a 2,049th word cannot be written past
        // the array.
        if (count == kRecoveryWordCount || word.size() < 3 || word.size() > 8) return l;
        for (char c : word)
            if (c < 'a' || c > 'z') return l;
        l.words[count++] = word;
        start = end + 1;
    }
    l.ok = count == kRecoveryWordCount;
    return l;
}

}  // namespace

const std::array<std::string_view, kRecoveryWordCount>& recoveryWordList() {
    // load() reports failure through ok instead of throwing, so the static is initialised even
    // then: a bad list is examined once and refused on every call.
    static const Loaded loaded = load();
    if (!loaded.ok) throw CoreError("bad-input", "the recovery word list is damaged");
    return loaded.words;
}

}  // namespace morvane
