/*
 * Turns item titles and typed queries into forms that can be compared byte by byte, for matching
 * and for sorting. Pure ASCII text is folded by plain byte arithmetic, while other text goes
 * through ICU and a per-thread memo. The match functions lower only the field, so the query has to
 * arrive already folded. Sort keys come from one shared collator and have a memo of their own. An
 * ICU failure that is checked here surfaces as a runtime_error.
 */
#include "PouchUI/Core/ListPanel/PanelText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <unordered_map>

namespace morvane::PanelText {
namespace {

bool isAscii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // test. Empty text counts as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("text normaliser unavailable");
    return *n;
}

icu::Collator& titleCollator() {
    // Built on the first call and then shared. If the lambda throws, the static stays
    // uninitialised and the next call tries again.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !c) throw std::runtime_error("title collator unavailable");
        c->setStrength(icu::Collator::SECONDARY);  // letter case does not count
        // Digit runs compare as numbers, so "Item 9" sorts before "Item 10". ICU calls do nothing
        // once status holds an error, so one check after both attributes is enough.
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        if (U_FAILURE(status)) throw std::runtime_error("title collator unavailable");
        return c;
    }();
    return *collator;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Folding and collation keys are pure functions of the text; the panel asks
// for the same few hundred texts on every keystroke, so their results are
// kept, up to a bound, for the life of the (main) thread.
constexpr std::size_t kMemoMost = 4096;

// The returned reference points into the memo and lasts only until a later miss finds it full and
// clears it, so use or copy it before asking for another text. make runs before the insertion, so
// a throw stores no entry.
template <typename Make>
const std::string& remembered(std::unordered_map<std::string, std::string>& memo, std::string_view text, Make make) {
    const std::string key(text);
    if (const auto it = memo.find(key); it != memo.end()) return it->second;
    if (memo.size() >= kMemoMost) memo.clear();
    return memo.emplace(key, make()).first->second;
}

std::string foldUnicode(std::string_view text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    // Composing comes after lower-casing because the lower-case mapping can itself yield
    // decomposed sequences.
    const icu::UnicodeString composed = nfc().normalize(unicode, status);
    if (U_FAILURE(status)) throw std::runtime_error("text normalisation failed");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

const std::string& foldedNonAscii(std::string_view text) {
    thread_local std::unordered_map<std::string, std::string> memo;
    return remembered(memo, text, [&] { return foldUnicode(text); });
}

const std::string& sortKey(std::string_view title) {
    thread_local std::unordered_map<std::string, std::string> memo;
    return remembered(memo, title, [&] {
        const icu::UnicodeString unicode =
            icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
        std::string key(64, '\0');
        int32_t length = titleCollator().getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()),
                                                    static_cast<int32_t>(key.size()));
        // getSortKey returns the length the whole key needs, closing zero included. A result of 70
        // exceeds the 64-byte buffer, so the key grows to 70 and is written again, ending as 69
        // bytes.
        if (length > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(length));
            length = titleCollator().getSortKey(unicode, reinterpret_cast<uint8_t*>(key.data()), length);
        }
        key.resize(static_cast<std::size_t>(std::max(length, 1) - 1));  // without the closing zero
        return key;
    });
}

}  // namespace

std::string trimHorizontal(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c = 0;
        U8_NEXT(bytes, next, length, c);
        // A negative c marks malformed UTF-8, which ends the trim and is kept. begin moves only
        // after the test, so the first non-blank character stays.
        if (c < 0 || !u_isblank(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin leaves an all-blank text empty.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        U8_PREV(bytes, begin, previous, c);
        if (c < 0 || !u_isblank(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string fold(std::string_view text) {
    if (isAscii(text)) {
        // ASCII lower-cases to ASCII and is already composed.
        std::string out(text);
        for (char& c : out) c = lowerAscii(c);
        return out;
    }
    return foldedNonAscii(text);
}

bool foldedContains(std::string_view field, std::string_view q) {
    if (!isAscii(field)) return foldedNonAscii(field).find(q) != std::string::npos;
    if (q.size() > field.size()) return false;
    // An empty q matches at once, even in an empty field. For "GitHub" and "hub" the match comes
    // at offset 3.
    for (std::size_t at = 0; at + q.size() <= field.size(); ++at) {
        std::size_t i = 0;
        while (i < q.size() && lowerAscii(field[at + i]) == q[i]) ++i;
        if (i == q.size()) return true;
    }
    return false;
}

bool foldedStartsWith(std::string_view field, std::string_view q) {
    if (!isAscii(field)) return std::string_view(foldedNonAscii(field)).starts_with(q);
    if (q.size() > field.size()) return false;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (lowerAscii(field[i]) != q[i]) return false;
    return true;
}

std::string titleKey(std::string_view title) { return sortKey(title); }

}  // namespace morvane::PanelText
