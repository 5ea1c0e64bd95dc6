#include "detect/RuleRegex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "detect/AnchoredPattern.h"

namespace morvane::detect {

// The matcher kept between matches. Between matches it reads an empty text,
// so it holds no view of a value.
struct RuleRegex::Kept {
    std::mutex mutex;
    std::unique_ptr<icu::RegexMatcher> matcher;
    // Literal runs that every match holds (see requiredRuns): a text that
    // lacks one is not matched, so the matcher is not started for it.
    std::vector<std::u16string> required;
    // The same pattern answered without the engine, when it is simple
    // enough (see AnchoredPattern): coversWhole then never starts it.
    std::optional<AnchoredPattern> anchored;
};

namespace {

bool isQuantifier(char16_t c) { return c == u'*' || c == u'+' || c == u'?' || c == u'{'; }

// An escape of one unit after the backslash: a class (\d, \w, \s, ...),
// a boundary or an escaped punctuation unit.
bool isSimpleEscape(char16_t c) {
    if (c < 0x21 || c > 0x7E) return false;
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))
        return std::u16string_view(u"dDwWsSbBhHvVRXAzZG").find(c) != std::u16string_view::npos;
    return !(c >= u'0' && c <= u'9');
}

// Printable ASCII that stands for itself outside a set or group.
bool isPlainLiteral(char16_t c) {
    if (c < 0x21 || c > 0x7E) return false;
    return std::u16string_view(u"\\[](){}|^$.*+?#").find(c) == std::u16string_view::npos;
}

// The runs of plain literal units that stand in the pattern's top level
// sequence (outside every set and group, none of them quantified), each of
// which must therefore occur in any text the pattern matches. Nothing for a
// pattern with a top-level alternative, inline flags or quoting, where a
// run might not be required or not be compared unit for unit.
std::vector<std::u16string> requiredRuns(std::u16string_view p) {
    std::vector<std::u16string> runs;
    std::u16string run;
    const auto flush = [&] {
        if (!run.empty()) runs.push_back(run);
        run.clear();
    };
    if (p.find(u"\\Q") != std::u16string_view::npos) return {};
    const std::size_t n = p.size();
    std::size_t i = 0;
    // Skips a set starting at p[i] == '['; false when it does not close.
    const auto skipSet = [&]() {
        int depth = 0;
        for (; i < n; ++i) {
            if (p[i] == u'\\') {
                ++i;
            } else if (p[i] == u'[') {
                ++depth;
                // A "]" right after "[" or "[^" is a member, not the end.
                if (i + 1 < n && p[i + 1] == u'^') ++i;
                if (i + 1 < n && p[i + 1] == u']') ++i;
            } else if (p[i] == u']' && --depth == 0) {
                ++i;
                return true;
            }
        }
        return false;
    };
    while (i < n) {
        const char16_t c = p[i];
        if (c == u'\\') {
            // A class or an escaped punctuation unit; an escape that takes
            // an argument (\u0041, \x41, \1, \p{L}) is not read further.
            if (i + 1 >= n || !isSimpleEscape(p[i + 1])) return {};
            flush();
            i += 2;
        } else if (c == u'[') {
            flush();
            if (!skipSet()) return {};
        } else if (c == u'(') {
            flush();
            if (i + 2 < n && p[i + 1] == u'?' &&
                !(p[i + 2] == u':' || p[i + 2] == u'=' || p[i + 2] == u'!' || p[i + 2] == u'>' || p[i + 2] == u'<'))
                return {};  // inline flags
            int depth = 0;
            for (; i < n; ++i) {
                if (p[i] == u'\\') {
                    ++i;
                } else if (p[i] == u'[') {
                    if (!skipSet()) return {};
                    --i;
                } else if (p[i] == u'(') {
                    if (i + 2 < n && p[i + 1] == u'?' && p[i + 2] != u':' && p[i + 2] != u'=' && p[i + 2] != u'!' &&
                        p[i + 2] != u'>' && p[i + 2] != u'<')
                        return {};
                    ++depth;
                } else if (p[i] == u')' && --depth == 0) {
                    break;
                }
            }
            if (i >= n) return {};
            ++i;
        } else if (c == u'|') {
            return {};
        } else if (isQuantifier(c)) {
            // The unit before it is optional or repeated: not a required run.
            if (!run.empty()) run.pop_back();
            flush();
            if (c == u'{') {
                const std::size_t close = p.find(u'}', i);
                if (close == std::u16string_view::npos) return {};
                i = close + 1;
            } else {
                ++i;
            }
        } else if (isPlainLiteral(c)) {
            run.push_back(c);
            ++i;
        } else {
            flush();
            ++i;
        }
    }
    flush();
    return runs;
}

}  // namespace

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
    RuleRegex regex(std::move(compiled), stepLimit > 0 ? stepLimit : kDefaultStepLimit);
    regex.kept_->required = requiredRuns(pattern);
    regex.kept_->anchored = AnchoredPattern::parse(pattern);
    return regex;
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
    if (kept_) {
        if (kept_->anchored) return kept_->anchored->matchesWhole(text);
        for (const std::u16string& run : kept_->required)
            if (text.find(run) == std::u16string_view::npos) return false;
    }
    const auto span = firstMatch(text);
    return span && span->start == 0 && span->length == text.size();
}

}  // namespace morvane::detect
