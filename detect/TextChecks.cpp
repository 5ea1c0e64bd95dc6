#include "detect/TextChecks.h"

#include <algorithm>

namespace morvane::detect::TextChecks {

CharStats stats(const Units& text) noexcept {
    CharStats s;
    s.count = text.size();
    const bool nonEmpty = !text.empty();
    s.hexLower = s.hexUpper = s.alnum = s.base64 = s.base64url = s.base32 = nonEmpty;
    bool seenEquals = false;
    for (char16_t u : text) {
        const bool digit = u >= u'0' && u <= u'9';
        const bool capital = u >= u'A' && u <= u'Z';
        const bool small = u >= u'a' && u <= u'z';
        if (digit) ++s.digits;
        if (capital) ++s.capitals;
        if (small) ++s.smalls;
        if (Units::isBlank(u)) ++s.blanks;
        if (u == 0x0A) ++s.lineFeeds;
        if (u == u'=') ++s.equals;
        if (u == u'+' || u == u'/') s.plusOrSlash = true;
        if (u == u'-' || u == u'_') s.dashOrUnderscore = true;

        if (!(digit || (u >= u'a' && u <= u'f'))) s.hexLower = false;
        if (!(digit || (u >= u'A' && u <= u'F'))) s.hexUpper = false;
        if (!(digit || capital || small)) s.alnum = false;
        if (!(digit || capital || small || u == u'-' || u == u'_')) s.base64url = false;
        if (!(capital || (u >= u'2' && u <= u'7'))) s.base32 = false;
        if (u == u'=') {
            seenEquals = true;
        } else if (digit || capital || small || u == u'+' || u == u'/') {
            if (seenEquals) s.base64 = false;  // nothing after the padding
        } else {
            s.base64 = false;
        }
    }
    if (s.equals > 2) s.base64 = false;
    return s;
}

Alphabet alphabet(const Units& text) noexcept {
    if (!text.empty() && std::all_of(text.begin(), text.end(), Units::isASCIIDigit)) return Alphabet::digits;
    const CharStats s = stats(text);
    if (s.hexLower) return Alphabet::hexLower;
    if (s.hexUpper) return Alphabet::hexUpper;
    if (s.alnum) return Alphabet::alnum;
    if (s.base64url) return Alphabet::base64url;
    if (s.base64) return Alphabet::base64;
    return Alphabet::other;
}

bool isBinary(const Units& text) noexcept {
    if (text.empty()) return false;
    const std::size_t looked = std::min<std::size_t>(text.size(), 8192);
    std::size_t odd = 0;
    for (std::size_t i = 0; i < looked; ++i) {
        const char16_t u = text[i];
        if (u == 0) return true;
        if ((u < 0x20 && u != 0x09 && u != 0x0A && u != 0x0C && u != 0x0D) || u == 0xFFFD) ++odd;
    }
    // odd / looked > 0.05, in integers
    return odd * 100 > looked * 5;
}

std::size_t utf8Count(const Units& text) noexcept {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u <= 0x7F) {
            n += 1;
        } else if (u <= 0x7FF) {
            n += 2;
        } else if (u >= 0xD800 && u <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
                   text[i + 1] <= 0xDFFF) {
            // A surrogate pair is one 4-byte sequence. A lone surrogate
            // counts 3, as it is written out as U+FFFD.
            n += 4;
            ++i;
        } else {
            n += 3;
        }
    }
    return n;
}

bool isIdentifier(const Units& text) noexcept {
    if (text.empty() || text.size() > 128) return false;
    if (!(Units::isASCIILetter(text[0]) || text[0] == u'_')) return false;
    return std::all_of(text.begin() + 1, text.end(),
                       [](char16_t u) { return Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'_'; });
}

}  // namespace morvane::detect::TextChecks
