#pragma once
// Secrets that stand inside a longer text: a private-key block in a YAML
// block scalar, in a string of source code (with "\n" escapes, or split over
// concatenated literals) or between lines of prose; a URL with a password in
// a line of code or a sentence. The hit's value is the secret alone: the key
// as plain armour, or the URL without the text around it.

#include <optional>

#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "detect/StructureHit.h"
#include "detect/Units.h"

namespace morvane::detect::Structure {

// The first private-key block or URL with a password inside the text; a
// block is tried before a URL. Pure, any thread.
std::optional<StructureHit> embeddedHit(const Units& text, const DetectContext& context, const RuleTable& table);

// The first private-key block inside the text, its value rebuilt as plain
// armour: the BEGIN line, the header lines (then a blank line), the body
// lines, the END line, each without indentation, quotes, concatenation or
// escapes around it. None when a body line holds anything but base64.
std::optional<StructureHit> embeddedKeyHit(const Units& text, const DetectContext& context);

// The first URL inside the text that the connection-URL recogniser calls a
// secret, cut out at blanks, quotes and angle brackets, with trailing
// sentence punctuation dropped. A password written as a template
// placeholder ("${PASS}", "{password}", "<password>", "%(pw)s", "$PW") or as
// one character repeated ("xxxx", "****") is no secret here.
std::optional<StructureHit> embeddedURLHit(const Units& text, const RuleTable& table);

}  // namespace morvane::detect::Structure
