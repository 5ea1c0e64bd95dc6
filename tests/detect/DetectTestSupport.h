#pragma once
// What several detector tests share: the bundled detector on a fixed clock,
// a rule table built from rule texts, a likely candidate, an empty context,
// reading a fixture file, and comparing held bytes without printing them.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/Detector.h"
#include "detect/Pipeline.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "model/Date.h"
#include "model/SecretBytes.h"

namespace morvane::detect::testing_support {

inline const Detector& detector() {
    static const Detector d = Detector::bundled([] { return dateFromSeconds(1.7e9); });
    return d;
}

// A table of the given rule objects (JSON texts).
inline RuleTable tableOf(const std::vector<std::string>& rules) {
    std::string s = R"({"schema": 1, "rules": [)";
    for (std::size_t i = 0; i < rules.size(); ++i) s += (i ? "," : "") + rules[i];
    return RuleTable::fromJSON(s + "]}");
}

inline Candidate cand(std::size_t rule, std::optional<ModeId> mode = std::nullopt) {
    Candidate c;
    c.rule = rule;
    c.confidence = Confidence::likely;
    c.mode = mode;
    return c;
}

inline const DetectContext kNoContext;

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Compares the held bytes without ever printing them.
inline bool holds(const std::optional<SecretBytes>& s, std::string_view expected) {
    return s && s->equalBytes(SecretBytes(expected));
}

}  // namespace morvane::detect::testing_support
