/*
 * Trims, folds and orders pieces of UTF-8 text by Unicode's rules, using ICU. Folding gives a
 * lower-case, composed form, while ordering works on the text as given and leaves case to the
 * collator. The collator is built once and shared by all comparisons, and the root locale is used
 * throughout, so results don't depend on the user's language.
 */
#include "PouchUI/Core/Panel/PanelText.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace morvane::PanelText {
namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

const icu::Normalizer2& nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || n == nullptr) throw std::runtime_error("text normaliser unavailable");
    return *n;
}

icu::Collator& titleCollator() {
    // Built on the first call; if that throws, the static stays unset and the next call tries
    // again.
    static const std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !c) throw std::runtime_error("title collator unavailable");
        c->setStrength(icu::Collator::SECONDARY);  // letter case does not count
        // Runs of digits compare by value, so "Page 2" comes before "Page 10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        c->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        if (U_FAILURE(status)) throw std::runtime_error("title collator unavailable");
        return c;
    }();
    return *collator;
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
        // A negative c marks ill-formed UTF-8: trimming stops there and the bytes are kept. Line
        // feeds aren't blank either, so "\t a \n" becomes "a \n".
        if (c < 0 || !u_isblank(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t previous = end;
        UChar32 c = 0;
        // Steps back by whole characters but not past begin; all-blank text has begin == length
        // already and gives an empty string.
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
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Lower-cased before composing, so that what lower-casing yields is composed too.
    unicode.toLower(icu::Locale::getRoot());
    UErrorCode status = U_ZERO_ERROR;
    const icu::UnicodeString composed = nfc().normalize(unicode, status);
    if (U_FAILURE(status)) throw std::runtime_error("text normalisation failed");
    std::string out;
    composed.toUTF8String(out);
    return out;
}

int compareTitles(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = titleCollator().compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                           icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status);
    // Falls back to byte order; only the sign of the result has a meaning.
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace morvane::PanelText
