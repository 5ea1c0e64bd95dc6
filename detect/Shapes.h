#pragma once
// Secrets recognised by their shape alone, which no rule of the table
// describes: the text of a Wi-Fi QR code, a short login note, a list of
// recovery codes, an app-specific password, an otpauth URI, a product key in
// dash-separated groups, an account recovery key inside a sentence. Each
// recogniser is a pure test on a text that gives a value or nothing; none
// reads the rule table. Lengths and positions count UTF-16 units; letters
// and digits are ASCII.

#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/Units.h"

namespace morvane::detect::PouchShapes {

// One code read from one cell of a recovery-code list.
struct Code {
    int alnum = 0;          // alphanumerics in it
    std::string signature;  // groups in decimal, "|", then the separators in order ("2|-", "1|")
    bool hasDigit = false;

    friend bool operator==(const Code&, const Code&) = default;
    // Counts and signature only (the signature holds no letters or digits of the code).
    friend void PrintTo(const Code& c, std::ostream* os);
};

struct WifiNetwork {
    Units name;      // may be empty
    Units password;  // never empty
};

struct Login {
    Units user;
    Units password;
    std::optional<Units> site;
};

// The text of a Wi-Fi QR code ("WIFI:S:name;T:WPA;P:password;;"); nothing
// for an open network or without a password.
std::optional<WifiNetwork> wifi(const Units& text);
// Two or three labelled lines: a user, a password and maybe a site.
std::optional<Login> login(const Units& text);
// The number of codes of a list of one-time recovery codes.
std::optional<int> recoveryCodes(const Units& text);
// An account recovery key: the whole text, or the first word of a one-line
// sentence of at most 200 units.
std::optional<Units> appleRecoveryKey(const Units& text);
// Four groups of four small letters joined by "-".
bool isAppSpecificPassword(const Units& text);
// "otpauth://" (any case) and more, without blanks.
bool isOTPAuthURI(const Units& text);
// Four to six groups of four to six capitals and digits joined by "-", with
// at least one digit and one capital.
bool isGroupedKey(const Units& text);
// Whether any of the texts, lower-cased, names a place (Wi-Fi, a door, a gate...).
bool mentionsPlace(const std::vector<Units>& texts);
bool mentionsPlace(const std::vector<std::string>& texts);  // UTF-8 texts

// ---- Helpers (the proposal builder uses labelWord and passwordWords) ----

// A label lower-cased, without spaces, "-", "_" and TABs, as UTF-8.
std::string labelWord(const Units& label);
// The word sets labels are compared with (after labelWord), as UTF-8.
const std::set<std::string, std::less<>>& userWords();
const std::set<std::string, std::less<>>& passwordWords();
const std::set<std::string, std::less<>>& siteWords();
// Looked for as substrings of lower-cased texts, as UTF-16.
const std::vector<Units>& placeWords();

// A value of at least 2 units enclosed in one pair of the same quote (", '
// or `) loses them; anything else is unchanged.
Units unquote(const Units& value);
// "1. ", "12) ", "* ", "• " or "- " removed from the front of a list item.
Units stripListMarker(const Units& line);
// Cells of a line cut at a TAB or at two or more spaces; no empty cells.
std::vector<Units> columns(const Units& line);
// A cell read as one recovery code, or nothing.
std::optional<Code> code(const Units& cell);
// The most frequent signature; the smallest string on equal counts.
std::optional<std::string> bestSignature(const std::map<std::string, int>& counts);

}  // namespace morvane::detect::PouchShapes
