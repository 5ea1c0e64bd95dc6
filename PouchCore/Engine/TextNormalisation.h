#pragma once
// Small pure helpers for the texts and secret values the engine stores.
//
// Text normalisation cleans every name, label and note the engine keeps or
// accepts from another computer: no control character, direction override or run
// of white space survives, and the result is cut to a number of
// user-perceived characters (extended grapheme clusters).
//
// The value helpers read a secret's bytes in place (call them inside
// SecretBytes::withBytes) and never keep a copy of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/SecretBytes.h"

namespace morvane {

// U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069.
bool isBidiControl(char32_t scalar) noexcept;

// The number of user-perceived characters (extended grapheme clusters) in a
// UTF-8 text. Ill-formed bytes count as replacement characters.
std::size_t characterCount(std::string_view text);
// The text's first `max` user-perceived characters (the whole text when it
// has no more).
std::string prefixCharacters(std::string_view text, std::size_t max);

// Drops direction controls and other format characters (the zero-width
// joiner stays), turns every run of control characters, line breaks and
// blanks into one space, drops leading and trailing spaces and keeps at most
// `max` characters. In file-name mode "/" and ":" become "-". Ill-formed
// UTF-8 is read as replacement characters.
std::string normalizedText(std::string_view text, std::size_t max, bool fileName = false);
// normalizedText of a text that may be absent; an empty result becomes absent.
std::optional<std::string> normalizedOptional(const std::optional<std::string>& text, std::size_t max);

// True when some byte is not "A"-"Z", "a"-"z", "0"-"9" or "_"; false for the
// empty text.
bool hasNonIdentifierCharacter(std::string_view text) noexcept;
// Non-empty, at most 128 characters, not starting with a digit, and only
// "A"-"Z", "a"-"z", "0"-"9" and "_".
bool isEnvironmentName(std::string_view text) noexcept;

// The whole value, trimmed of tabs, line breaks and spaces and with letters
// upper-cased, is an account recovery key.
bool isAppleAccountRecoveryKeyValue(std::span<const std::uint8_t> value) noexcept;
// Some run of 34 bytes not glued to a letter or digit on either side and
// holding at least one digit is an account recovery key (case kept).
bool containsAppleAccountRecoveryKey(std::span<const std::uint8_t> value) noexcept;

// A range [start, end) of bytes within a value.
struct ByteRange {
    std::size_t start = 0;
    std::size_t end = 0;
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};
// The value split at every line feed, each piece trimmed of tabs, line feeds,
// carriage returns and spaces; the non-empty pieces in order.
std::vector<ByteRange> trimmedLines(std::span<const std::uint8_t> value);

// `name` + "=" + the value; a value holding a blank, a line break, a quote,
// "#", a backslash or a backquote is written in double quotes with "\n",
// "\r", "\"" and "\\" escapes. The line is a new secret the caller wipes.
SecretBytes envLine(std::string_view name, const SecretBytes& value);

}  // namespace morvane
