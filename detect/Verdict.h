#pragma once
// The decision about one value: what it is, how it was classified, the text
// keys that explain it (a headline and small print of the detector's own
// vocabulary, such as "detect.evidence.checksum") and the facts that go
// with it. Builders for the secret, refused and not-a-secret verdicts, the
// shape headline and the cut-short test.

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "detect/BlockSplitter.h"
#include "detect/RuleMatcher.h"
#include "detect/RuleTable.h"
#include "detect/Signals.h"
#include "detect/Units.h"

namespace morvane::detect {

// `publicValue` is written "public".
enum class VerdictKind { empty, refused, secret, publicValue, identifier, random, config, notSecret, unknown, block };
std::string_view verdictKindName(VerdictKind kind) noexcept;

struct Classification {
    std::string cls;  // "secret", "public", "identifier", "config", "random", "unknown" or a rule's class word
    std::optional<std::string> ruleId;
    std::optional<std::string> vendor;
    std::optional<ModeId> mode;
    Confidence confidence = Confidence::unknown;

    friend bool operator==(const Classification&, const Classification&) = default;
};

struct RandomFacts {
    RandomEncoding encoding = RandomEncoding::hex;
    std::optional<int> bytes;
    friend bool operator==(const RandomFacts&, const RandomFacts&) = default;
};

struct BlockFacts {
    std::size_t lines = 0;
    BlockFormat format = BlockFormat::env;
    std::size_t entries = 0;
    friend bool operator==(const BlockFacts&, const BlockFacts&) = default;
};

struct Verdict {
    VerdictKind kind = VerdictKind::unknown;
    Classification classification;
    std::string headline;
    std::vector<std::string> smallPrint;
    std::size_t length = 0;           // units of the value; entries for a block
    std::vector<std::size_t> chips;   // rule positions when several rules fit
    std::optional<NotSecretWhy> notSecret;
    std::optional<std::string> refused;
    std::optional<RandomFacts> random;
    std::optional<BlockFacts> block;

    friend bool operator==(const Verdict&, const Verdict&) = default;
    friend void PrintTo(const Verdict& v, std::ostream* os);
};

class Verdicts {
public:
    explicit Verdicts(std::shared_ptr<const RuleTable> table);

    const RuleTable& table() const noexcept { return *table_; }

    // `matched`: not empty, best first; `markersAbsent`: vendors whose marker
    // the value lacks.
    Verdict secret(const Units& value, const std::vector<Matched>& matched,
                   const std::vector<std::string>& markersAbsent) const;
    // The kind alone of that verdict (it does not depend on the value).
    VerdictKind secretKind(const std::vector<Matched>& matched) const;

    static std::string headline(const Rule& rule, Confidence confidence);
    static std::vector<std::string> evidenceLines(const Rule& rule, const Matched& matched);
    // Whether the match's evidence holds a case of that name ("checksum", "host", ...).
    static bool hasEvidence(std::string_view name, const Matched& matched);
    // "detect.shape.plain", ".chars", ".prefixed" or ".prefixedChars".
    static std::string shapeHeadline(const Units& value, const std::optional<Units>& prefix);
    static Verdict notSecret(NotSecretWhy why, const Units& value);
    static Verdict refused(const std::string& reason, std::size_t length);

    struct CutShort {
        std::int64_t minimum = 0;
        bool whole = true;  // false: looks like a known token cut short
        friend bool operator==(const CutShort&, const CutShort&) = default;
    };
    CutShort cutShort(const Units& value) const;

private:
    std::shared_ptr<const RuleTable> table_;
    // The rules whose values are checked for being cut short, by position.
    std::vector<std::size_t> cutShortRules_;
};

}  // namespace morvane::detect
