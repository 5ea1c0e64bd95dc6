#pragma once
// A rule pattern simple enough to be answered without the regular-expression
// engine: anchored at both ends ("^" ... "\z"), built from ASCII literal
// units, sets of ASCII units ([A-Za-z0-9_-]) and non-capturing groups of
// alternatives ((?:live|test)), each optionally counted (?, *, +, {n},
// {n,}, {n,m}). For such a pattern "the first match spans the whole text"
// is the same question as "the whole text is in the pattern's language",
// which is answered in one pass per item over the reachable end positions,
// with no backtracking and no step limit to run out of.
//
// parse() declines (gives nothing) for every other pattern: lookarounds,
// inline flags, classes such as \d or \w, negated or nested sets, "." and
// anything else whose meaning it does not reproduce unit for unit; those
// patterns stay with the engine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::detect {

class AnchoredPattern {
public:
    static std::optional<AnchoredPattern> parse(std::u16string_view pattern);

    // Whether the whole text is one match of the pattern.
    bool matchesWhole(std::u16string_view text) const;

private:
    // A set of ASCII units as two 64-bit halves.
    struct UnitSet {
        std::uint64_t bits[2] = {0, 0};
        void add(char16_t u) { bits[u >> 6] |= std::uint64_t{1} << (u & 63); }
        bool has(char16_t u) const { return u < 128 && ((bits[u >> 6] >> (u & 63)) & 1u) != 0; }
    };
    // One item of a sequence: a set of units (a literal is a set of one) or
    // a group (its alternatives are sequences in `sequences_`), repeated
    // from `min` to `max` times.
    struct Item {
        bool group = false;
        UnitSet units;
        std::vector<std::size_t> alternatives;  // group: positions in sequences_
        std::size_t min = 1;
        std::size_t max = 1;
    };
    using Sequence = std::vector<Item>;

    class Parser;
    class FlagReach;
    class WordReach;

    // The end positions reachable after a sequence, an item or one repeat
    // of it from the positions in `from`, added to `to`. Reach is a set of
    // positions 0..n: one machine word for texts of fewer than 64 units,
    // flags otherwise.
    template <class Reach>
    void advance(const Sequence& sequence, std::u16string_view text, const Reach& from, Reach& to) const;
    template <class Reach>
    void advanceItem(const Item& item, std::u16string_view text, const Reach& from, Reach& to) const;
    template <class Reach>
    void advanceOnce(const Item& item, std::u16string_view text, const Reach& from, Reach& to) const;
    template <class Reach>
    bool matchesWhole(std::u16string_view text) const;

    // The pattern spelled out as sequences without groups (each
    // alternative and count of a group written out), when there are few;
    // most patterns are a run of fixed items and one counted set at the
    // end, which is read straight through. Empty: the tree is walked.
    std::vector<Sequence> flat_;
    // For each flat sequence, the units of its leading items that are one
    // unit once (a literal run such as "sk_live_"), compared as a run
    // before the items after them are read.
    struct Head {
        std::u16string units;
        std::size_t items = 0;  // how many leading items the run stands for
    };
    std::vector<Head> heads_;
    bool matchesFlat(const Sequence& flat, const Head& head, std::u16string_view text) const;
    static bool flatten(const std::vector<Sequence>& sequences, const Sequence& sequence, std::vector<Sequence>& out);
    template <class Reach>
    void advanceItems(const Item* first, const Item* last, std::u16string_view text, const Reach& from,
                      Reach& to) const;

    std::vector<Sequence> sequences_;  // sequences_[0] is the whole pattern
};

}  // namespace morvane::detect
