#pragma once
// The detector's rule table: what each vendor's secrets look like, read once
// at start-up from the JSON resource "rules.json" of the resource bundle
// "MorvanePouch_PouchDetect.bundle", validated, and indexed so that matching
// a value never scans the whole table. The table never changes once built;
// any thread may read it.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/RuleRegex.h"
#include "detect/Units.h"
#include "model/LocalizedText.h"

namespace morvane::detect {

// The detector's version.
inline constexpr std::string_view kDetectorVersion = "1.0.0";

// Rule ids the detector assigns itself to things no table rule describes.
namespace RuleID {
inline constexpr std::string_view appleAccountRecoveryKey = "apple.account-recovery-key";
inline constexpr std::string_view appSpecificPassword = "apple.app-specific-password";
inline constexpr std::string_view wifi = "wifi.password";
inline constexpr std::string_view recoveryCodes = "codes.recovery";
inline constexpr std::string_view otpauth = "otpauth.uri";
inline constexpr std::string_view licenseKey = "license.key";
inline constexpr std::string_view pkcs12 = "file.pkcs12";
inline constexpr std::string_view all[] = {appleAccountRecoveryKey, appSpecificPassword, wifi, recoveryCodes,
                                           otpauth, licenseKey, pkcs12};
}  // namespace RuleID

// Ordered: unknown < possible < likely < certain.
enum class Confidence { unknown, possible, likely, certain };
std::string_view confidenceName(Confidence c) noexcept;
std::optional<Confidence> confidenceFromName(std::string_view name) noexcept;
inline Confidence lower(Confidence a, Confidence b) noexcept { return a < b ? a : b; }

enum class ModeId { live, test, sandbox };
inline constexpr ModeId kAllModes[] = {ModeId::live, ModeId::test, ModeId::sandbox};
std::string_view modeName(ModeId m) noexcept;
std::optional<ModeId> modeFromName(std::string_view name) noexcept;

// One rule of the table, as its JSON object says it.
struct Rule {
    struct Match {
        struct Len {
            std::int64_t min = 0;
            std::int64_t max = 0;
            friend bool operator==(const Len&, const Len&) = default;
        };
        std::vector<std::string> prefix;  // possibly empty
        std::string regex;
        std::optional<Len> len;
        std::optional<bool> keywordGated;  // absent counts as true
        friend bool operator==(const Match&, const Match&) = default;
    };
    struct Verify {
        std::optional<std::string> checksum;
        std::optional<bool> checksumSoft;
        std::optional<std::string> marker;
        std::optional<std::string> decoder;
        friend bool operator==(const Verify&, const Verify&) = default;
    };
    struct Mode {
        std::optional<std::string> live;
        std::optional<std::string> test;
        std::optional<std::string> sandbox;
        const std::optional<std::string>& marker(ModeId m) const noexcept;
        friend bool operator==(const Mode&, const Mode&) = default;
    };
    struct Context {
        std::optional<std::vector<std::string>> hosts;
        std::optional<std::vector<std::string>> keywords;
        std::optional<std::vector<std::string>> deps;
        std::optional<std::vector<std::string>> apps;
        friend bool operator==(const Context&, const Context&) = default;
    };
    struct Collides {
        std::vector<std::string> with;
        std::optional<std::vector<std::string>> wins;
        friend bool operator==(const Collides&, const Collides&) = default;
    };
    struct Names {
        std::string canonical;
        std::optional<std::vector<std::string>> aliases;
        std::optional<std::vector<std::string>> sdkReads;
        friend bool operator==(const Names&, const Names&) = default;
    };
    struct Pair {
        std::string role;
        std::string with;
        friend bool operator==(const Pair&, const Pair&) = default;
    };
    struct Lifecycle {
        std::string status;
        std::optional<std::string> verb;
        friend bool operator==(const Lifecycle&, const Lifecycle&) = default;
    };

    std::string id;
    std::string vendor;
    std::optional<std::string> product;
    LocalizedText label;
    std::string kind;
    std::string cls;  // JSON key "class"
    Match match;
    std::optional<Verify> verify;
    std::optional<Mode> mode;
    std::optional<Context> context;
    std::optional<Collides> collides;
    std::optional<Confidence> ceiling;
    Names names;
    std::optional<Pair> pair;
    std::optional<Lifecycle> lifecycle;
    std::optional<LocalizedText> family;
    std::optional<std::string> via;

    // True when values of the rule are found by matching single values
    // (`via` absent or exactly "token").
    bool matchesTokens() const noexcept { return !via || *via == "token"; }

    friend bool operator==(const Rule&, const Rule&) = default;
};

class RuleTable {
public:
    // The table could not be used: no resource, another schema, a pattern
    // that does not compile. A rule naming a decoder that does not exist is
    // refused as a bad schema too (it could never be verified).
    class LoadError : public std::exception {
    public:
        enum class Kind { badSchema, badRegex, missing };
        static LoadError badSchema(std::int64_t schema);
        // A rule names a decoder that does not exist: a bad schema that
        // carries the rule's id.
        static LoadError unknownDecoder(std::int64_t schema, std::string ruleId, const std::string& decoder);
        static LoadError badRegex(std::string ruleId);
        static LoadError missing();

        Kind kind() const noexcept { return kind_; }
        // badSchema: the schema number found.
        std::int64_t schema() const noexcept { return schema_; }
        // badRegex: the rule whose pattern did not compile; badSchema for an
        // unknown decoder: the rule that names it.
        const std::string& ruleId() const noexcept { return ruleId_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        LoadError(Kind kind, std::int64_t schema, std::string ruleId, std::string message)
            : kind_(kind), schema_(schema), ruleId_(std::move(ruleId)), message_(std::move(message)) {}
        Kind kind_;
        std::int64_t schema_;
        std::string ruleId_;
        std::string message_;
    };

    // The bytes are not a valid rule document: not UTF-8 JSON, a required
    // key missing or null, a key of the wrong type, a confidence word outside
    // the four. `path` names the place ("rules[3].match.len.min").
    class DecodeError : public std::runtime_error {
    public:
        enum class Kind { notJSON, keyNotFound, valueNotFound, typeMismatch, dataCorrupted };
        DecodeError(Kind kind, std::string path, std::string description);
        Kind kind() const noexcept { return kind_; }
        const std::string& path() const noexcept { return path_; }
        const std::string& description() const noexcept { return description_; }

    private:
        Kind kind_;
        std::string path_;
        std::string description_;
    };

    // Decodes, validates and indexes a rule document. Throws LoadError
    // (badSchema, badRegex) or DecodeError.
    static RuleTable fromJSON(std::span<const std::uint8_t> bytes);
    static RuleTable fromJSON(std::string_view bytes);

    // Where the resource is: the folder named by PACKAGE_RESOURCE_BUNDLE_PATH,
    // the folder of the running program, the installed data folder, and (in
    // development builds) the build tree's bundle, each followed by
    // "MorvanePouch_PouchDetect.bundle" and then "Resources/rules.json" or
    // "rules.json"; finally "rules.json" beside the program. Never throws.
    static std::optional<std::filesystem::path> resourceURL();
    // resourceURL(), read, fromJSON. No resource: LoadError missing; a read
    // failure: std::filesystem::filesystem_error.
    static RuleTable bundled();
    static RuleTable load(const std::filesystem::path& file);

    RuleTable(RuleTable&&) noexcept = default;
    RuleTable& operator=(RuleTable&&) noexcept = default;
    RuleTable(const RuleTable&) = delete;
    RuleTable& operator=(const RuleTable&) = delete;
    ~RuleTable() = default;

    const std::vector<Rule>& rules() const noexcept { return rules_; }
    std::int64_t schema() const noexcept { return 1; }
    // Rule id -> position; a later duplicate wins.
    const std::map<std::string, std::size_t, std::less<>>& byId() const noexcept { return byId_; }
    // One compiled pattern per rule, same positions.
    const std::vector<RuleRegex>& regexes() const noexcept { return regexes_; }
    // Each rule's prefixes as units, in listed order.
    const std::vector<std::vector<Units>>& prefixUnits() const noexcept { return prefixUnits_; }
    // (prefix, rule) for token rules, longer prefixes first, then table order.
    const std::vector<std::pair<Units, std::size_t>>& prefixed() const noexcept { return prefixed_; }
    // Token rules without prefixes, in table order.
    const std::vector<std::size_t>& longTail() const noexcept { return longTail_; }
    // Rules whose kind is "connectionUrl", in table order.
    const std::vector<std::size_t>& urlRules() const noexcept { return urlRules_; }
    // Each rule's context keywords, lower-cased.
    const std::vector<std::vector<Units>>& keywords() const noexcept { return keywords_; }
    // Each rule's names (canonical, aliases, sdkReads) as units, as written.
    const std::vector<std::vector<Units>>& nameUnits() const noexcept { return nameUnits_; }

    const Rule* rule(std::string_view id) const noexcept;
    std::optional<std::size_t> position(std::string_view id) const noexcept;
    // Rules one of whose prefixes begins the value, each once, in prefixed order.
    std::vector<std::size_t> prefixCandidates(const Units& value) const;
    // The same rules in the same order, each handed to fn(rule) without
    // building a list.
    template <class Fn>
    void forEachPrefixCandidate(const Units& value, Fn&& fn) const;
    // The same, handed to fn(rule, units) with the length of the rule's
    // prefix that begins the value (its longest; the first of equally long
    // ones, as longestPrefixUnits gives).
    template <class Fn>
    void forEachPrefixHit(const Units& value, Fn&& fn) const;
    // The longest of the rule's prefixes that begins the value (the first of
    // equally long ones); none when none does.
    std::optional<Units> longestPrefix(std::size_t rule, const Units& value) const;
    // The length of that prefix, without copying it.
    std::optional<std::size_t> longestPrefixUnits(std::size_t rule, const Units& value) const;

    std::size_t count() const noexcept { return rules_.size(); }
    std::vector<std::string> vendors() const;
    std::vector<std::string> ruleIds() const;

private:
    RuleTable() = default;

    std::vector<Rule> rules_;
    std::map<std::string, std::size_t, std::less<>> byId_;
    std::vector<RuleRegex> regexes_;
    std::vector<std::vector<Units>> prefixUnits_;
    std::vector<std::pair<Units, std::size_t>> prefixed_;
    // For each ASCII first unit and each second unit some prefix of two
    // units or more has after it, a list of the prefixed_ entries that can
    // begin a value starting with those two units: the longer ones with that
    // second unit, then the shorter ones (of one unit, or empty), each part
    // in prefixed_ order, so the list is in prefixed_ order. A value of one
    // unit, or one whose second unit no longer prefix has, reads the list of
    // the shorter ones alone. An entry holds the prefix's units (in
    // prefixed_, which never changes once built) and the place of the entry
    // before it in the same list that belongs to its rule, if any: only
    // those are read back to hand each rule over once.
    static constexpr std::uint32_t kNoEntry = UINT32_MAX;
    struct PrefixEntry {
        const char16_t* units = nullptr;
        std::uint32_t size = 0;
        std::uint32_t rule = 0;
        std::uint32_t previous = kNoEntry;
    };
    struct PrefixList {
        std::uint32_t begin = 0;  // in prefixLists_
        std::uint32_t end = 0;
    };
    struct FirstIndex {
        std::vector<char16_t> seconds;  // sorted; runs[i] is for seconds[i]
        std::vector<PrefixList> runs;
        PrefixList shorter;
        // For an ASCII second unit, 1 + its place in runs, or 0 for none
        // (128 entries when there are runs, else none).
        std::vector<std::uint16_t> runOf;
    };
    std::array<FirstIndex, 128> prefixedByFirst_;
    std::vector<PrefixEntry> prefixLists_;
    std::vector<std::size_t> longTail_;
    std::vector<std::size_t> urlRules_;
    std::vector<std::vector<Units>> keywords_;
    std::vector<std::vector<Units>> nameUnits_;

    static bool startsWith(const Units& value, const Units& prefix) noexcept {
        return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
    }
};

template <class Fn>
void RuleTable::forEachPrefixCandidate(const Units& value, Fn&& fn) const {
    forEachPrefixHit(value, [&](std::size_t rule, std::size_t) { fn(rule); });
}

template <class Fn>
void RuleTable::forEachPrefixHit(const Units& value, Fn&& fn) const {
    const std::size_t n = value.size();
    const char16_t* const v = value.data();
    if (n > 0 && v[0] < 128) {
        const FirstIndex& index = prefixedByFirst_[v[0]];
        PrefixList list = index.shorter;
        if (n >= 2 && v[1] < 128) {
            if (!index.runOf.empty())
                if (const std::uint16_t at = index.runOf[v[1]]) list = index.runs[at - 1u];
        } else if (n >= 2) {
            const auto at = std::lower_bound(index.seconds.begin(), index.seconds.end(), v[1]);
            if (at != index.seconds.end() && *at == v[1])
                list = index.runs[static_cast<std::size_t>(at - index.seconds.begin())];
        }
        // Every entry of the list agrees with the value on its first two
        // units (or is shorter): the rest is compared unit by unit.
        const PrefixEntry* const entries = prefixLists_.data();
        const auto begins = [&](const PrefixEntry& e) {
            if (e.size > n) return false;
            for (std::size_t k = 2; k < e.size; ++k)
                if (e.units[k] != v[k]) return false;
            return true;
        };
        for (std::uint32_t i = list.begin; i < list.end; ++i) {
            const PrefixEntry& e = entries[i];
            if (!begins(e)) continue;
            // A rule is handed over at its first prefix that begins the value.
            bool given = false;
            for (std::uint32_t j = e.previous; j != kNoEntry && !given; j = entries[j].previous)
                given = begins(entries[j]);
            if (!given) fn(std::size_t{e.rule}, std::size_t{e.size});
        }
        return;
    }
    // Only empty prefixes and prefixes starting outside ASCII can begin
    // such a value: the whole list is walked.
    for (std::size_t i = 0; i < prefixed_.size(); ++i) {
        const auto& [prefix, rule] = prefixed_[i];
        if (!startsWith(value, prefix)) continue;
        bool given = false;
        for (std::size_t j = 0; j < i && !given; ++j)
            given = prefixed_[j].second == rule && startsWith(value, prefixed_[j].first);
        if (!given) fn(rule, prefix.size());
    }
}

}  // namespace morvane::detect
