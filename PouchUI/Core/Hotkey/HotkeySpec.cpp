/*
 * Turns hot key text into a key code with modifier flags, and turns that result back into text, a
 * display form or an X11 key symbol. Parsing lower-cases the text, splits it at "+", sets a flag
 * for each modifier word and looks up the one remaining character in the shared key tables. The
 * output methods only read the parsed fields: the text forms use the stored character, while the
 * key symbol comes from the key code alone.
 */
#include "PouchUI/Core/Hotkey/HotkeySpec.h"

#include "PouchUI/Core/Keys/KeyInput.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace morvane {

namespace {

// Tabs and Unicode space separators, the no-break space included; a line break is not trimmed, so
// "cmd" followed by one is rejected.
bool isTrimmed(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

std::string utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

}  // namespace

namespace KeyCodes {

std::optional<std::uint16_t> letter(char32_t c) {
    const auto it = KeyCode::letters().find(c);
    if (it == KeyCode::letters().end()) return std::nullopt;
    return it->second;
}

// The table runs from code to digit, so the reverse lookup scans it.
std::optional<std::uint16_t> digitRow(int digit) {
    for (const auto& [code, d] : KeyCode::digitRow())
        if (d == digit) return code;
    return std::nullopt;
}

}  // namespace KeyCodes

std::optional<HotkeySpec> HotkeySpec::parse(std::string_view text) {
    icu::UnicodeString lower =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    lower.toLower(icu::Locale::getRoot());

    // Pieces between "+" signs; empty ones are dropped before trimming.
    std::vector<icu::UnicodeString> pieces;
    int32_t start = 0;
    // Running to i == length closes the last piece, which has no "+" after it. "ctrl++v" gives
    // "ctrl" and "v", but in "ctrl+ +v" the blank piece survives, trims to nothing and fails the
    // parse.
    for (int32_t i = 0; i <= lower.length(); ++i) {
        if (i == lower.length() || lower.charAt(i) == u'+') {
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
            const icu::UnicodeString trimmed = piece.tempSubStringBetween(b, e);
            // One character (a single scalar: a longer grapheme can never
            // name a key below) and no key seen yet.
            if (key || trimmed.countChar32() != 1) return std::nullopt;
            key = trimmed.char32At(0);
        }
    }
    if (!key || !(spec.command || spec.control)) return std::nullopt;

    if (auto code = KeyCodes::letter(static_cast<char32_t>(*key))) {
        spec.keyCode = *code;
    } else {
        // Other scripts' digits pass too: a full-width 5 gets the code of 5, while `key` keeps the
        // character as typed. One half (0.5) fails the floor test. The 0–9 range must be checked
        // before the lookup below is dereferenced.
        const double value = u_getNumericValue(*key);
        if (value == U_NO_NUMERIC_VALUE || value != std::floor(value) || value < 0 || value > 9) return std::nullopt;
        spec.keyCode = *KeyCodes::digitRow(static_cast<int>(value));
    }
    spec.key = utf8(icu::UnicodeString(*key));
    return spec;
}

const HotkeySpec& HotkeySpec::standard() {
    static const HotkeySpec spec = [] {
        auto parsed = parse("ctrl+opt+cmd+v");
        if (!parsed) throw std::logic_error("the standard hot key does not parse");
        return *parsed;
    }();
    return spec;
}

std::string HotkeySpec::text() const {
    std::string out;
    // The fixed order makes equal specs give equal text: "cmd+shift+k" comes back as
    // "shift+cmd+k".
    for (const auto& [set, word] :
         {std::pair{control, "ctrl"}, std::pair{option, "opt"}, std::pair{shift, "shift"}, std::pair{command, "cmd"}}) {
        if (!set) continue;
        out += word;
        out += '+';
    }
    return out + key;
}

std::string HotkeySpec::display() const {
    // The Linux key names: ⌘ is Ctrl, ⌥ Alt, ⌃ Super.
    std::string out;
    if (command) out += "Ctrl+";
    if (option) out += "Alt+";
    if (shift) out += "Shift+";
    if (control) out += "Super+";
    icu::UnicodeString upper = icu::UnicodeString::fromUTF8(key);
    upper.toUpper(icu::Locale::getRoot());
    return out + utf8(upper);
}

std::optional<std::uint32_t> HotkeySpec::keysym() const {
    // Latin-1 key symbols equal their character codes.
    for (const auto& [letter, code] : KeyCode::letters())
        if (code == keyCode) return static_cast<std::uint32_t>(letter);
    // Without this check the narrowing cast would wrap a larger code, such as 65536 + n, onto n
    // and could name a wrong digit.
    if (keyCode <= 0xFFFF) {
        const auto it = KeyCode::digitRow().find(static_cast<std::uint16_t>(keyCode));
        if (it != KeyCode::digitRow().end()) return static_cast<std::uint32_t>('0' + it->second);
    }
    return std::nullopt;
}

}  // namespace morvane
