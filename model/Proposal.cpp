/*
 * Builds a proposal from its parts, working out whether it starts split when the caller leaves
 * that open, and hashes the result.
 */
#include "model/Proposal.h"

#include <utility>

namespace morvane {

// The fallback for splitByDefault looks at the member split, because split_ has already been moved
// from. This relies on split being declared before splitByDefault, as members are initialised in
// declaration order. Two rows with kind key give true, the same rows with kind note give false,
// and a given value wins over both.
Proposal::Proposal(std::string title_, ItemKind kind_, Category category_, LocalizedText kindLabel_,
                   std::optional<std::string> ruleId_, std::optional<std::int64_t> length_,
                   std::optional<std::string> envName_, bool known_, std::vector<Choice> choices_,
                   std::vector<SplitRow> split_, std::optional<std::int64_t> codes_, std::optional<FileInfo> file_,
                   std::optional<std::string> account_, std::optional<std::string> site_,
                   std::optional<std::int64_t> lines_, std::optional<std::vector<std::string>> names_,
                   std::optional<Refusal> refusal_, std::optional<bool> splitByDefault_,
                   std::optional<Date> expiresAt_)
    : title(std::move(title_)),
      kind(kind_),
      category(category_),
      kindLabel(std::move(kindLabel_)),
      ruleId(std::move(ruleId_)),
      length(length_),
      envName(std::move(envName_)),
      known(known_),
      choices(std::move(choices_)),
      split(std::move(split_)),
      codes(codes_),
      file(std::move(file_)),
      account(std::move(account_)),
      site(std::move(site_)),
      lines(lines_),
      names(std::move(names_)),
      refusal(refusal_),
      splitByDefault(splitByDefault_.value_or(defaultSplitByDefault(kind_, split))),
      expiresAt(expiresAt_) {}

// Takes in each field that equality compares; a new field belongs here too.
std::size_t Proposal::hash() const noexcept {
    return HashBuilder()
        .add(title).add(kind).add(category).add(kindLabel).add(ruleId).add(length).add(envName).add(known)
        .add(choices).add(split).add(codes).add(file).add(account).add(site).add(lines).add(names).add(refusal)
        .add(splitByDefault).add(expiresAt)
        .value();
}

}  // namespace morvane
