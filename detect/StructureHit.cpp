/*
 * Builds, wipes and prints structure hits: the two factories fill either rules with one piece of
 * evidence or a not-secret reason, so a hit made here never has both.
 */
#include "detect/StructureHit.h"

namespace morvane::detect {

StructureHit StructureHit::secret(std::vector<std::string> ruleIds, Units value, Facts facts) {
    StructureHit hit;
    hit.ruleIds = std::move(ruleIds);
    hit.value = std::move(value);
    hit.facts = std::move(facts);
    hit.evidence.push_back(Evidence::plain(Evidence::Kind::structure));
    return hit;
}

StructureHit StructureHit::notSecretHit(NotSecretWhy why, Units value, Facts facts) {
    StructureHit hit;
    hit.value = std::move(value);
    hit.facts = std::move(facts);
    hit.notSecret = why;
    return hit;
}

// Clears the contents but not the shape of the hit: prefix and pairSecret stay engaged if they
// were set, and the rule ids, evidence and reason remain readable.
void StructureHit::wipe() noexcept {
    value.wipe();
    facts.wipe();
    if (prefix) prefix->wipe();
    if (pairSecret) pairSecret->wipe();
}

void PrintTo(const StructureHit& hit, std::ostream* os) {
    *os << "{rules [";
    for (std::size_t i = 0; i < hit.ruleIds.size(); ++i) *os << (i ? ", " : "") << hit.ruleIds[i];
    *os << "], value " << hit.value.description();
    if (hit.notSecret) *os << ", notSecret " << notSecretWhyName(*hit.notSecret);
    if (hit.prefix) *os << ", prefix " << hit.prefix->description();
    if (hit.pairSecret) *os << ", pairSecret " << hit.pairSecret->description();
    *os << ", evidence " << hit.evidence.size() << "}";
}

}  // namespace morvane::detect
