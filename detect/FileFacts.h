#pragma once
// Facts drawn from a file's name alone, without reading the file: a cleaned
// display name, whether it names an env file, its extension, a title, the
// folder that holds it, its uniform type identifier and the type facts
// (label, category, kind, rule id). Character counts here are counts of
// user-perceived characters (grapheme clusters). Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "detect/VendorTables.h"
#include "model/Category.h"
#include "model/ItemKind.h"
#include "model/LocalizedText.h"

namespace morvane::detect::Files {

struct TypeFacts {
    std::string uti;
    LocalizedText label;
    Category category = Category::documents;
    ItemKind kind = ItemKind::file;
    std::optional<std::string> ruleId;  // certificate bundles only

    friend bool operator==(const TypeFacts&, const TypeFacts&) = default;
};

// The identifier of plain data, the answer for every unknown extension.
inline constexpr std::string_view kPublicData = "public.data";

// The last path component, without directional marks and control
// characters, "/" and ":" written as "-", trimmed, at most 120 characters.
std::string cleanName(std::string_view nameOrPath);
// ".env", ".env.*" or "*.env", in any letter case.
bool isEnvFileName(std::string_view name);
// After the cleaned name's last "." (not its first character), lower-cased,
// at most 16 characters (may be empty); none otherwise.
std::optional<std::string> fileExtension(std::string_view name);
// The cleaned name without its extension, at most 60 characters.
std::string title(std::string_view fileName);
// The cleaned name of the folder holding the last component; none for a
// bare name, an empty name, "." or "..".
std::optional<std::string> parentFolderName(std::string_view path);
// From a fixed table of declared types; "public.data" for the empty
// extension, "p8" and anything the table does not know.
std::string typeIdentifier(std::string_view extension);
// The extension as fileExtension gives it ("" for none).
TypeFacts typeFacts(std::string_view extension);

// Number of grapheme clusters of UTF-8 text (invalid bytes count as U+FFFD).
std::size_t characterCount(std::string_view text);
// The first `limit` grapheme clusters of UTF-8 text.
std::string prefixCharacters(std::string_view text, std::size_t limit);
// Spaces and tabs (Unicode horizontal white space) removed at both ends.
std::string trimSpaces(std::string_view text);

}  // namespace morvane::detect::Files
