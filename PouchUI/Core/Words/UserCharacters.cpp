/*
 * Segments UTF-8 text with ICU's character break iterator and works in byte offsets, which is what
 * the iterator reports for a text opened as UTF-8. One private walk hands each end offset to a
 * callback, and the public functions differ in what that callback keeps and when it stops the
 * walk. Each walk opens its own iterator, so calls share no state.
 */
#include "PouchUI/Core/Words/UserCharacters.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <memory>
#include <stdexcept>

namespace morvane {

namespace {

struct BreakCloser {
    void operator()(UBreakIterator* b) const noexcept { ubrk_close(b); }
};
struct TextCloser {
    void operator()(UText* t) const noexcept { utext_close(t); }
};

// Calls fn(offset) for the end offset of every user-perceived character, in
// order, until fn returns false.
template <class Fn>
void forEachCharacterEnd(std::string_view text, Fn fn) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, TextCloser> ut(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    if (U_FAILURE(status)) throw std::runtime_error("text segmentation is unavailable");
    // Declared after the text it reads, so it is closed first.
    std::unique_ptr<UBreakIterator, BreakCloser> it(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status));
    if (U_FAILURE(status)) throw std::runtime_error("text segmentation is unavailable");
    ubrk_setUText(it.get(), ut.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error("text segmentation is unavailable");
    ubrk_first(it.get());
    for (int32_t end = ubrk_next(it.get()); end != UBRK_DONE; end = ubrk_next(it.get())) {
        if (!fn(static_cast<std::size_t>(end))) return;
    }
}

}  // namespace

std::vector<std::size_t> userCharacterEnds(std::string_view text) {
    std::vector<std::size_t> ends;
    forEachCharacterEnd(text, [&](std::size_t end) {
        ends.push_back(end);
        return true;
    });
    return ends;
}

std::size_t userCharacterCount(std::string_view text) {
    std::size_t n = 0;
    forEachCharacterEnd(text, [&n](std::size_t) {
        ++n;
        return true;
    });
    return n;
}

bool userCharactersAtMost(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return true;  // every character takes at least one byte
    std::size_t n = 0;
    bool within = true;
    forEachCharacterEnd(text, [&](std::size_t) {
        // With limit 2 and a text of three characters, the third end raises n to 3 and stops the
        // walk, so a long text is not segmented to its end.
        if (++n > limit) within = false;
        return within;
    });
    return within;
}

std::string userCharacterPrefix(std::string_view text, std::size_t count) {
    if (count == 0) return {};
    std::size_t n = 0;
    // Stays at the full size when the text ends before `count` characters are reached.
    std::size_t cut = text.size();
    forEachCharacterEnd(text, [&](std::size_t end) {
        if (++n == count) {
            cut = end;
            return false;
        }
        return true;
    });
    return std::string(text.substr(0, cut));
}

}  // namespace morvane
