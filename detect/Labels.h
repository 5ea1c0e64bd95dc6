#pragma once
// The detector's two-language labels and titles: a rule's label with its
// mode word, block formats, key lengths, digit codes, recovery codes, the
// label of a choice, and a readable title made from a variable name.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "detect/BlockSplitter.h"
#include "detect/BrandWords.h"
#include "detect/RuleTable.h"
#include "detect/Units.h"
#include "model/Language.h"
#include "model/LocalizedText.h"

namespace morvane::detect::Labels {

// The label in the language with "{mode}" replaced by the mode word (a
// missing mode takes its following space with it).
std::string rule(const LocalizedText& label, Language language, std::optional<ModeId> mode);
LocalizedText block(BlockFormat format);
LocalizedText keyLength(std::int64_t n);
LocalizedText digits(std::int64_t n);
LocalizedText codesTitle(std::string_view vendor);
LocalizedText choice(const Rule& rule, bool singleRule);
// The written form of a lower-case word of the acronym table, or none.
std::optional<std::string> acronym(std::string_view word);
// OPENAI_API_KEY -> "OpenAI API key" (with openai -> OpenAI among the brand
// words); empty for a name that is not an identifier. At most 60 characters.
std::string titleFromName(const Units& name, const BrandWords& brandWords);
// The same for a name already in UTF-8 (empty unless it is an identifier).
std::string titleFromName(std::string_view name, const BrandWords& brandWords);

}  // namespace morvane::detect::Labels
