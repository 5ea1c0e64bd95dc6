#pragma once
// The rule matcher: which rules of the table recognise one value, how sure
// each recognition is, and whether one of several recognitions wins. A rule
// is believed from its own checks (length, prefix, pattern, checksum,
// marker, decoder) and from the context of the capture (the name and label
// the value was found under, the source host and app, project
// dependencies, a pending pair). Pure and stateless over an immutable table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/Facts.h"
#include "detect/RuleTable.h"
#include "detect/Units.h"

namespace morvane::detect {

// Where a text came from. The detector fills sourceHost, sourceApp,
// fileName and now; projectDeps and pendingPair are for callers that know them.
struct DetectContext {
    std::optional<std::string> sourceHost;
    std::optional<std::string> sourceApp;
    std::optional<Units> fileName;
    std::vector<std::string> projectDeps;
    std::optional<std::string> pendingPair;
    std::optional<double> now;  // milliseconds since 1970-01-01 UTC
};

// Why a rule was believed.
struct Evidence {
    enum class Kind { checksum, host, name, deps, app, pair, label, marker, decoded, format, structure };

    Kind kind = Kind::format;
    bool ok = false;   // checksum
    std::string text;  // host, deps, app, pair
    Units units;       // name, label

    static Evidence checksum(bool ok) { return Evidence{Kind::checksum, ok, {}, {}}; }
    static Evidence host(std::string h) { return Evidence{Kind::host, false, std::move(h), {}}; }
    static Evidence name(Units n) { return Evidence{Kind::name, false, {}, std::move(n)}; }
    static Evidence deps(std::string d) { return Evidence{Kind::deps, false, std::move(d), {}}; }
    static Evidence app(std::string a) { return Evidence{Kind::app, false, std::move(a), {}}; }
    static Evidence pair(std::string p) { return Evidence{Kind::pair, false, std::move(p), {}}; }
    static Evidence label(Units k) { return Evidence{Kind::label, false, {}, std::move(k)}; }
    static Evidence plain(Kind k) { return Evidence{k, false, {}, {}}; }  // marker, decoded, format, structure

    // The case's name: "checksum", "host", ..., "structure".
    std::string_view caseName() const noexcept;

    friend bool operator==(const Evidence&, const Evidence&) = default;
    // Names the case and the checksum outcome only; payloads stay out.
    friend void PrintTo(const Evidence& e, std::ostream* os);
};

// One rule that recognised a value.
struct Matched {
    std::size_t rule = 0;  // position in the table's rules
    Confidence confidence = Confidence::unknown;
    std::vector<Evidence> evidence;
    std::optional<ModeId> mode;
    int contextHits = 0;
    KeptFacts facts;
    double score = 0;
    bool gated = false;

    // The rule, confidence, score and evidence cases; facts stay out.
    friend void PrintTo(const Matched& m, std::ostream* os);
};

struct ContextScore {
    std::vector<Evidence> evidence;
    bool hit = false;
    double score = 0;
};

class Matcher {
public:
    // Values longer than this are never matched against rules.
    static constexpr std::size_t kMaxValueUnits = 2200;

    explicit Matcher(std::shared_ptr<const RuleTable> table);

    const RuleTable& table() const noexcept { return *table_; }

    // Every rule that recognises the value, best first; empty when none does.
    std::vector<Matched> candidates(const Units& value, const DetectContext& context,
                                    const std::optional<Units>& name, const std::optional<Units>& label) const;
    // The same with the label's word form made by the caller, once for the
    // many values that share the label.
    std::vector<Matched> candidates(const Units& value, const DetectContext& context,
                                    const std::optional<Units>& name, const std::optional<Units>& label,
                                    const std::optional<Units>& labelForm) const;
    // One rule against the value.
    std::optional<Matched> evaluate(std::size_t rule, const Units& value, const DetectContext& context,
                                    const std::optional<Units>& name, const std::optional<Units>& label) const;
    ContextScore contextScore(std::size_t rule, const DetectContext& context, const std::optional<Units>& name,
                              const std::optional<Units>& label) const;
    bool checksumPasses(std::size_t rule, const Units& value) const;
    // A value whose part after the prefix is one unit over and over (as in
    // "ghp_xxxx…" or "sk_live_0000…"), separators aside, is a placeholder
    // that no rule recognises.
    static constexpr std::size_t kMinPlaceholderRun = 6;
    static bool isPlaceholder(const Units& value, std::size_t prefixUnits);
    std::optional<ModeId> modeOf(std::size_t rule, const Units& value) const;
    // Vendors of prefix-found rules whose marker the value lacks, each once.
    std::vector<std::string> markersAbsent(const Units& value) const;

    // "_", each unit mapped (A-Z lower-cased, U+212A to "k", U+0130 to
    // "i" U+0307, a-z 0-9 kept, anything else "_"), then "_".
    static Units wordForm(const Units& text);
    // The longest keyword k for which "_" + k occurs in the word form; the
    // first of equally long ones.
    static std::optional<Units> longestKeyword(const Units& wordForm, const std::vector<Units>& keywords);
    // The same as a pointer into `keywords` (null for none), without a copy.
    static const Units* longestKeywordIn(const Units& wordForm, const std::vector<Units>& keywords);
    static const Units* longestKeywordIn(std::u16string_view wordForm, const std::vector<Units>& keywords);

private:
    // Where keywords may begin in a word form, as three sets of 128 bits:
    // the unit after each "_", the two units and the three units from
    // there, each hashed to one bit. A keyword is only found in a form whose
    // sets hold its own first unit, pair or three (by its length); for a
    // rule the sets gather all its keywords.
    // Left unset when default-made (a form's are only read once made); a
    // rule's start from KeyStarts{}.
    struct KeyStarts {
        std::array<std::uint64_t, 2> singles;
        std::array<std::uint64_t, 2> pairs;
        std::array<std::uint64_t, 2> threes;
        bool always;  // a rule with an empty keyword, found in every form
        static std::size_t pairBit(char16_t a, char16_t b) noexcept {
            return (((std::uint32_t{a} * 0x9E3779B1u) ^ (std::uint32_t{b} * 0x85EBCA77u)) >> 25) & 127u;
        }
        static std::size_t threeBit(char16_t a, char16_t b, char16_t c) noexcept {
            return (((std::uint32_t{a} * 0x9E3779B1u) ^ (std::uint32_t{b} * 0x85EBCA77u) ^
                     (std::uint32_t{c} * 0xC2B2AE3Du)) >>
                    25) &
                   127u;
        }
        static void set(std::array<std::uint64_t, 2>& bits, std::size_t bit) noexcept {
            bits[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
        void addKeyword(std::u16string_view k) noexcept;
        // The unit, pair and three after the "_" at p of a form of m units
        // (p + 1 < m).
        void addStart(const char16_t* form, std::size_t m, std::size_t p) noexcept {
            set(singles, form[p + 1] & 127u);
            if (p + 2 < m) set(pairs, pairBit(form[p + 1], form[p + 2]));
            if (p + 3 < m) set(threes, threeBit(form[p + 1], form[p + 2], form[p + 3]));
        }
        static KeyStarts ofForm(std::u16string_view form) noexcept;
        // False only when no keyword of `rule` can begin at any place of `form`.
        [[gnu::always_inline]] static bool meet(const KeyStarts& form, const KeyStarts& rule) noexcept {
            return rule.always || ((form.singles[0] & rule.singles[0]) | (form.singles[1] & rule.singles[1]) |
                                   (form.pairs[0] & rule.pairs[0]) | (form.pairs[1] & rule.pairs[1]) |
                                   (form.threes[0] & rule.threes[0]) | (form.threes[1] & rule.threes[1])) != 0;
        }
    };
    // The lengths of a rule's names: bit k for a name of k units (k < 64),
    // `longer` for any name of 64 units or more.
    struct NameLengths {
        std::uint64_t bits = 0;
        bool longer = false;
        bool has(std::size_t k) const noexcept { return k < 64 ? ((bits >> k) & 1u) != 0 : longer; }
    };

    // The word forms of a name and a label, made once per value rather than
    // once per rule. The name's two forms are made when a rule first reads
    // them: most values reach no rule's context at all. Lives no longer than
    // the name it was made from.
    // The name's forms are made on the stack for ASCII names of ordinary
    // length, and into `large` otherwise; the views point into the object.
    struct WordForms {
        struct Form {
            mutable bool made = false;
            mutable bool startsMade = false;
            mutable KeyStarts starts;  // NOLINT(cppcoreguidelines-pro-type-member-init): of `view`, once made
            mutable std::u16string_view view;
            mutable std::array<char16_t, 128> small;  // NOLINT(cppcoreguidelines-pro-type-member-init): only `view` is read
            mutable Units large;
        };
        const Units* rawName = nullptr;  // the caller's name, when not empty
        Form name;
        std::optional<Units> ownLabel;
        const Units* label = nullptr;  // ownLabel's, or the caller's
        Form upperName;  // the name upper-cased, for the names of a rule
        mutable bool labelStartsMade = false;
        mutable KeyStarts labelStarts;  // NOLINT(cppcoreguidelines-pro-type-member-init): read once made
        mutable int ascii = -1;  // whether the name is all ASCII: unknown (-1), no (0), yes (1)
        // The source host lower-cased, made when a rule with hosts first reads it.
        mutable std::optional<std::string> lowerHost;
        std::u16string_view nameForm() const;
        std::u16string_view upperNameForm() const;
        const KeyStarts& nameStarts() const {
            if (!name.startsMade) makeNameStarts();
            return name.starts;
        }
        const KeyStarts& labelFormStarts() const;
        bool nameIsASCII() const {
            if (ascii < 0) ascii = rawName->isASCII() ? 1 : 0;
            return ascii == 1;
        }
        void makeNameStarts() const;
        WordForms(const std::optional<Units>& name, const std::optional<Units>& label);
        WordForms(const std::optional<Units>& name, const std::optional<Units>& label,
                  const std::optional<Units>& labelForm);
        WordForms(const WordForms&) = delete;
        WordForms& operator=(const WordForms&) = delete;
    };
    std::optional<Matched> evaluate(std::size_t rule, const Units& value, const DetectContext& context,
                                    const std::optional<Units>& name, const std::optional<Units>& label,
                                    const WordForms& forms) const;
    // The same with the length of the rule's longest prefix that begins the
    // value already known (none for a value no prefix of the rule begins),
    // the match made at the end of `out`; false (and `out` unchanged) when
    // the rule does not recognise the value. `mayHitKnown`: the caller has
    // seen mayHit true for a gated rule.
    bool evaluateInto(std::vector<Matched>& out, std::size_t rule, const Units& value, const DetectContext& context,
                      const std::optional<Units>& name, const std::optional<Units>& label, const WordForms& forms,
                      std::optional<std::size_t> prefix, bool mayHitKnown = false) const;
    // The rule's own checks add at most this much evidence: a checksum, a
    // marker and a decoding, or the format alone.
    static constexpr std::size_t kMaxOwnEvidence = 3;
    std::vector<Matched> candidates(const Units& value, const DetectContext& context,
                                    const std::optional<Units>& name, const std::optional<Units>& label,
                                    const WordForms& forms) const;
    ContextScore contextScore(std::size_t rule, const DetectContext& context, const std::optional<Units>& name,
                              const std::optional<Units>& label, const WordForms& forms) const;
    // Of two or more recognitions, those that stay, best first (or one
    // winner alone).
    void settle(std::vector<Matched>& kept) const;
    // False only when contextScore(rule, ...) certainly has no hit; cheaper
    // than scoring, so a gated rule is refused before its work begins.
    bool mayHit(std::size_t rule, const DetectContext& context, const std::optional<Units>& name,
                const std::optional<Units>& label, const WordForms& forms) const;

    std::shared_ptr<const RuleTable> table_;
    std::vector<std::optional<Units>> markerUnits_;                // per rule
    std::vector<std::array<std::optional<Units>, 3>> modeUnits_;  // per rule, in kAllModes order
    std::vector<bool> connectionUrl_;                              // per rule: kind "connectionUrl"
    std::vector<std::uint8_t> keywordGated_;                       // per rule: keywordGated, absent as true
    std::vector<std::pair<std::int64_t, std::int64_t>> lengths_;   // per rule: allowed units, inclusive
    std::vector<KeyStarts> keyStarts_;                             // per rule: of its keywords
    std::vector<NameLengths> nameLengths_;                         // per rule: of its names
    std::vector<std::vector<std::string>> lowerHosts_;             // per rule: its hosts lower-cased
    // The long-tail rules worth evaluating for a value of a given length
    // (not connection-URL rules, length in range), in table order: lengths
    // from tailFrom_[i] up to the next start share tailRules_[i].
    std::vector<std::size_t> tailFrom_;
    std::vector<std::vector<std::size_t>> tailRules_;
    // For each length up to kMaxValueUnits, its stretch in tailRules_.
    std::vector<std::uint32_t> tailAt_;
    const std::vector<std::size_t>& tailFor(std::size_t n) const { return tailRules_[tailAt_[n]]; }
    bool lengthFits(std::size_t r, std::size_t n) const {
        const auto length = static_cast<std::int64_t>(n);
        return length >= lengths_[r].first && length <= lengths_[r].second;
    }
};

}  // namespace morvane::detect
