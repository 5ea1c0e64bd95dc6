#include "detect/RuleRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <mutex>
#include <utility>

namespace morvane::detect {

// The matcher kept between matches. Between matches it reads an empty text,
// so it holds no view of a value.
struct RuleRegex::Kept {
    std::mutex mutex;
    std::unique_ptr<icu::RegexMatcher> matcher;
};

RuleRegex::RuleRegex(std::unique_ptr<icu::RegexPattern> pattern, std::int32_t stepLimit)
    : pattern_(std::move(pattern)), stepLimit_(stepLimit), kept_(std::make_unique<Kept>()) {}

RuleRegex::RuleRegex(RuleRegex&&) noexcept = default;
RuleRegex& RuleRegex::operator=(RuleRegex&&) noexcept = default;
RuleRegex::~RuleRegex() = default;

std::optional<RuleRegex> RuleRegex::compile(std::u16string_view pattern, std::int32_t stepLimit) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    const icu::UnicodeString source(pattern.data(), static_cast<int32_t>(pattern.size()));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, 0, parseError, status));
    if (U_FAILURE(status) || !compiled) return std::nullopt;
    return RuleRegex(std::move(compiled), stepLimit > 0 ? stepLimit : kDefaultStepLimit);
}

std::optional<RuleRegex::Span> RuleRegex::firstMatch(std::u16string_view text, bool* gaveUp) const {
    if (gaveUp) *gaveUp = false;
    if (!pattern_) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    // The text is read in place (no copy of a possibly secret value).
    UText* ut = utext_openUChars(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) {
        utext_close(ut);
        return std::nullopt;
    }
    // The kept matcher when it is free, or one of this match's own.
    std::unique_lock<std::mutex> lock;
    if (kept_) lock = std::unique_lock<std::mutex>(kept_->mutex, std::try_to_lock);
    const bool useKept = lock.owns_lock();
    std::unique_ptr<icu::RegexMatcher> own;
    icu::RegexMatcher* matcher = nullptr;
    if (useKept) {
        if (!kept_->matcher) kept_->matcher.reset(pattern_->matcher(status));
        matcher = kept_->matcher.get();
    } else {
        own.reset(pattern_->matcher(status));
        matcher = own.get();
    }
    std::optional<Span> result;
    if (U_SUCCESS(status) && matcher) {
        matcher->reset(ut);
        matcher->setTimeLimit(stepLimit_, status);
        if (U_SUCCESS(status) && matcher->find(0, status) && U_SUCCESS(status)) {
            const int64_t start = matcher->start64(status);
            const int64_t end = matcher->end64(status);
            if (U_SUCCESS(status) && start >= 0 && end >= start)
                result = Span{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
        }
    }
    // A time-out or stack overflow leaves status failed: no match.
    if (U_FAILURE(status)) {
        result.reset();
        if (gaveUp) *gaveUp = true;
        // A matcher that failed is not kept: the next match makes a new one.
        if (useKept) kept_->matcher.reset();
    }
    if (useKept && kept_->matcher) {
        // Let go of the value before the text view closes.
        static const icu::UnicodeString kNothing;
        kept_->matcher->reset(kNothing);
    }
    own.reset();
    utext_close(ut);
    return result;
}

bool RuleRegex::coversWhole(std::u16string_view text) const {
    const auto span = firstMatch(text);
    return span && span->start == 0 && span->length == text.size();
}

}  // namespace morvane::detect
