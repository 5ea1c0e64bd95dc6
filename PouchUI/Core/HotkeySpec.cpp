/*
 * Turns the written form of a hot key into modifier flags, a key string and an ANSI key code, and
 * turns that result into the other forms: text, label, modifier mask and key symbol. parse does
 * the checking, and standard goes through it as well. The two code tables serve both directions:
 * KeyCodes indexes them by letter or digit, while keysym searches them for a code. Case changes
 * use ICU's root locale, so the language of the machine does not affect them.
 */
#include "PouchUI/Core/HotkeySpec.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace morvane {

namespace {

// The letters in the positions of the ANSI (US) layout.
constexpr std::array<std::uint16_t, 26> kLetterCodes{
    0,  11, 8,  2,  14, 3, 5,  4,  34, 38, 40, 37, 46,  // a..m
    45, 31, 35, 12, 15, 1, 17, 32, 9,  13, 7,  16, 6,   // n..z
};
// The digit row, 0..9.
constexpr std::array<std::uint16_t, 10> kDigitCodes{29, 18, 19, 20, 21, 23, 22, 26, 28, 25};

// Takes a tab or anything in Unicode's space separator category, so a no-break space is trimmed
// too, but a line feed is not.
bool isTrimmed(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

namespace KeyCodes {

std::optional<std::uint16_t> letter(char32_t c) {
    if (c < U'a' || c > U'z') return std::nullopt;
    return kLetterCodes[c - U'a'];
}

std::optional<std::uint16_t> digitRow(int digit) {
    if (digit < 0 || digit > 9) return std::nullopt;
    return kDigitCodes[static_cast<std::size_t>(digit)];
}

}  // namespace KeyCodes

std::optional<HotkeySpec> HotkeySpec::parse(std::string_view text) {
    icu::UnicodeString lower =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // Under Turkish rules "I" would become a dotless i, and "SHIFT" would no longer match its word
    // below.
    lower.toLower(icu::Locale::getRoot());

    // Pieces between "+" signs; empty ones are dropped before trimming.
    std::vector<icu::UnicodeString> pieces;
    int32_t start = 0;
    for (int32_t i = 0; i <= lower.length(); ++i) {
        // The end of the text closes a piece just as a "+" does. "ctrl++v" gives "ctrl" and "v":
        // at the second "+" i equals start, so nothing is stored.
        if (i == lower.length() || lower.charAt(i) == u'+') {
            // The piece may only alias the buffer of lower, which therefore has to stay alive and
            // unchanged until the loop below is done.
            if (i > start) pieces.push_back(lower.tempSubStringBetween(start, i));
            start = i + 1;
        }
    }

    HotkeySpec spec;
    std::optional<UChar32> key;
    for (auto& piece : pieces) {
        int32_t b = 0;
        int32_t e = piece.length();
        while (b < e && isTrimmed(piece.char32At(b))) b = piece.moveIndex32(b, 1);
        while (e > b && isTrimmed(piece.char32At(piece.moveIndex32(e, -1)))) e = piece.moveIndex32(e, -1);
        const std::string word = utf8(piece.tempSubStringBetween(b, e));
        if (word == "cmd" || word == "command" || word == "\u2318") {
            spec.command = true;
        } else if (word == "opt" || word == "option" || word == "alt" || word == "\u2325") {
            spec.option = true;
        } else if (word == "ctrl" || word == "control" || word == "\u2303") {
            spec.control = true;
        } else if (word == "shift" || word == "\u21e7") {
            spec.shift = true;
        } else {
            // A piece of nothing but spaces ends up here with no characters and fails the whole
            // parse, so "cmd+ +v" is refused although "cmd++v" is accepted.
            const icu::UnicodeString trimmed = piece.tempSubStringBetween(b, e);
            // One character (a single scalar: a longer grapheme can never
            // name a key below) and no key seen yet.
            if (key || trimmed.countChar32() != 1) return std::nullopt;
            key = trimmed.char32At(0);
        }
    }
    // ⌥ and ⇧ do not suffice by themselves: "opt+v" gives none, "cmd+v" passes.
    if (!key || !(spec.command || spec.control)) return std::nullopt;

    if (auto code = KeyCodes::letter(static_cast<char32_t>(*key))) {
        spec.keyCode = *code;
    } else {
        // Digits of other scripts count by their value: an Arabic-Indic three gives 3 and so code
        // 20, while key keeps the character as written. A fraction such as ½ fails the floor test.
        const double value = u_getNumericValue(*key);
        if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || value < 0 || value > 9) return std::nullopt;
        spec.keyCode = *KeyCodes::digitRow(static_cast<int>(value));
    }
    spec.key = utf8(icu::UnicodeString(*key));
    return spec;
}

// Parsed once, on the first call; later calls return the same object.
const HotkeySpec& HotkeySpec::standard() {
    static const HotkeySpec spec = [] {
        auto parsed = parse("ctrl+opt+cmd+v");
        if (!parsed) throw std::logic_error("the standard hot key does not parse");
        return *parsed;
    }();
    return spec;
}

// The modifiers come in a fixed order whatever order was parsed, so "cmd+ctrl+V" is written as
// "ctrl+cmd+v". The words are ones parse accepts, so the text can be read back.
std::string HotkeySpec::text() const {
    std::string out;
    for (const auto& [set, word] :
         {std::pair{control, "ctrl"}, std::pair{option, "opt"}, std::pair{shift, "shift"}, std::pair{command, "cmd"}}) {
        if (!set) continue;
        out += word;
        out += '+';
    }
    return out + key;
}

std::string HotkeySpec::display() const {
    std::string out;
    if (control) out += "\u2303";
    if (option) out += "\u2325";
    if (shift) out += "\u21e7";
    if (command) out += "\u2318";
    icu::UnicodeString upper = icu::UnicodeString::fromUTF8(key);
    upper.toUpper(icu::Locale::getRoot());
    return out + utf8(upper);
}

// Carbon's modifier bits: ⌃⌥⌘ gives 0x1000 + 0x800 + 0x100 = 0x1900.
std::uint32_t HotkeySpec::carbonModifiers() const {
    return (command ? 0x100u : 0u) | (shift ? 0x200u : 0u) | (option ? 0x800u : 0u) | (control ? 0x1000u : 0u);
}

// Works from keyCode rather than key. Code 9 is found at index 21 of the letters, which gives 'a'
// + 21 = 'v'.
std::optional<std::uint32_t> HotkeySpec::keysym() const {
    // Latin-1 key symbols equal their character codes.
    for (std::size_t i = 0; i < kLetterCodes.size(); ++i)
        if (kLetterCodes[i] == keyCode) return static_cast<std::uint32_t>('a' + i);
    for (std::size_t d = 0; d < kDigitCodes.size(); ++d)
        if (kDigitCodes[d] == keyCode) return static_cast<std::uint32_t>('0' + d);
    return std::nullopt;
}

}  // namespace morvane
