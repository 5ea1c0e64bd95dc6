#pragma once
// The block splitter: a pasted block of settings (.env lines, YAML, a JSON
// document, a docker command, fish or PowerShell exports, an INI file) turns
// into named entries. It never fails: a text it does not understand comes
// back as one nameless entry. Everything counts UTF-16 units.

#include <cstddef>
#include <optional>
#include <ostream>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/DetectJSON.h"
#include "detect/Units.h"

namespace morvane::detect {

enum class BlockFormat { env, yaml, json, docker, fish, powershell, ini, csv };

// How one entry was written. `exportLine` is written "export".
enum class EntryVia { exportLine, assignment, yaml, json, fish, powershell, docker, ini };
std::string_view entryViaName(EntryVia via) noexcept;

struct Entry {
    std::optional<Units> name;   // absent for JSON array strings and the fallback
    Units value;
    int line = 1;                 // 1-based; 0 for entries of a JSON document
    std::optional<Units> label;  // only on the fallback entry of a one-line text
    std::optional<EntryVia> via; // absent only on fallback entries

    void wipe() noexcept;
    friend bool operator==(const Entry&, const Entry&) = default;
    // Lengths only, never content.
    friend void PrintTo(const Entry& e, std::ostream* os);
};

namespace Split {

// What one line yields before it becomes an entry.
struct Parsed {
    Units name;
    Units value;
    EntryVia via = EntryVia::assignment;
    std::optional<char16_t> open;  // the quote that was never closed on the line

    friend bool operator==(const Parsed&, const Parsed&) = default;
};

struct Result {
    std::optional<BlockFormat> format;
    std::vector<Entry> entries;
    std::size_t lines = 1;

    void wipe() noexcept;
};

// The block's format, entries and number of lines (n line feeds make n + 1
// lines). Never fails.
Result parse(const Units& text);

// Whether a name reads as the name of a secret (API_KEY, apiKey, github-token).
bool isSecretName(const Units& name);

// ---- The readers the parse is built from (exposed for tests). ----

struct LinePairs {
    std::vector<Parsed> pairs;  // at least one
    BlockFormat format = BlockFormat::env;
};
// The first reader that yields, on one trimmed logical line.
std::optional<LinePairs> parseLine(const Units& line);

std::vector<Parsed> parseDocker(const Units& line);
std::optional<Parsed> parsePowerShell(const Units& line);
std::optional<Parsed> parseFish(const Units& line);
std::optional<Parsed> parseAssignment(const Units& line);
std::optional<Parsed> parseMapping(const Units& line);

// A trimmed value: quoted strings unquoted, an unquoted one cut before a
// " #" comment. None when a quote is never closed.
std::optional<Units> readValue(const Units& text);
// From a double quote at the start: (content, rest after the closing quote).
std::optional<std::pair<Units, Units>> readDoubleQuoted(const Units& text);
// From `quote` at the start; two single quotes in a row stand for one.
std::optional<std::pair<Units, Units>> readQuoted(const Units& text, char16_t quote);
// Shell-like words: quotes glue pieces, backslashes escape.
std::vector<Units> shellWords(const Units& line);
// Depth-first collection of the string members and long array strings.
void flattenJSON(const JSONValue& value, const std::optional<Units>& key, std::vector<Entry>& into, int depth);

inline constexpr std::size_t kMaxJSONEntries = 500;
inline constexpr int kMaxJSONDepth = 9;

}  // namespace Split
}  // namespace morvane::detect
