#pragma once
// What a structure recogniser found: the rules the hit stands for, the value
// (as a rule the whole scanned text), the facts read from the structure and,
// for the three well-known things that are not secrets, the reason. The
// recognisers themselves are functions of the namespace Structure.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "detect/Facts.h"
#include "detect/RuleMatcher.h"
#include "detect/Signals.h"
#include "detect/Units.h"

namespace morvane::detect {

struct StructureHit {
    std::vector<std::string> ruleIds;      // empty for a not-secret hit
    Units value;
    Facts facts;
    std::vector<Evidence> evidence;        // exactly `structure` for a secret hit; empty otherwise
    std::optional<NotSecretWhy> notSecret;
    std::optional<Units> prefix;           // a URL with credentials: scheme and "://"
    std::optional<Units> pairSecret;       // an AWS credentials CSV: the secret access key

    // A secret hit for the given rules, with `structure` evidence.
    static StructureHit secret(std::vector<std::string> ruleIds, Units value, Facts facts = {});
    // A not-secret hit: no rules, no evidence.
    static StructureHit notSecretHit(NotSecretWhy why, Units value, Facts facts = {});

    void wipe() noexcept;
    friend bool operator==(const StructureHit&, const StructureHit&) = default;
    // Rule ids, the reason and lengths; never the value.
    friend void PrintTo(const StructureHit& hit, std::ostream* os);
};

}  // namespace morvane::detect
