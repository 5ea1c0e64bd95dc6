#pragma once
// One compiled rule pattern. Patterns use the ICU regular-expression syntax
// and run over UTF-16 code units, leftmost-first, like the rule table
// expects. A pattern is compiled once, when the table loads. A match runs on
// the pattern's one kept matcher when no other thread is using it, and on a
// matcher of its own otherwise, so one compiled pattern may serve several
// threads without making a matcher for every value.
//
// Every match is bounded by a step limit: a pathological pattern or input
// gives up and counts as "no match" instead of holding the calling thread.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include <unicode/uversion.h>

// Keeps <unicode/regex.h> out of this header.
U_NAMESPACE_BEGIN
class RegexPattern;
class RegexMatcher;
U_NAMESPACE_END

namespace morvane::detect {

class RuleRegex {
public:
    // ICU match steps per match (each step is a few thousand engine
    // operations, typically well under a millisecond). Values the detector
    // matches are at most a few thousand units, for which ordinary patterns
    // finish in a handful of steps.
    static constexpr std::int32_t kDefaultStepLimit = 200;

    struct Span {
        std::size_t start = 0;
        std::size_t length = 0;
        friend bool operator==(const Span&, const Span&) = default;
    };

    // Compiles the pattern with no flags; nothing when it does not compile.
    static std::optional<RuleRegex> compile(std::u16string_view pattern,
                                            std::int32_t stepLimit = kDefaultStepLimit);

    RuleRegex(RuleRegex&&) noexcept;
    RuleRegex& operator=(RuleRegex&&) noexcept;
    RuleRegex(const RuleRegex&) = delete;
    RuleRegex& operator=(const RuleRegex&) = delete;
    ~RuleRegex();

    // The first match of an unanchored search over the whole text; nothing
    // when there is none, or when the search ran out of steps (then
    // *gaveUp, when given, is set).
    std::optional<Span> firstMatch(std::u16string_view text, bool* gaveUp = nullptr) const;
    // True when the first match starts at unit 0 and spans the whole text.
    bool coversWhole(std::u16string_view text) const;

    std::int32_t stepLimit() const noexcept { return stepLimit_; }

private:
    struct Kept;

    RuleRegex(std::unique_ptr<icu::RegexPattern> pattern, std::int32_t stepLimit);
    std::unique_ptr<icu::RegexPattern> pattern_;
    std::int32_t stepLimit_;
    std::unique_ptr<Kept> kept_;
};

}  // namespace morvane::detect
