#include "PouchUI/Core/Words/CutText.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane {

namespace {

constexpr std::string_view kEllipsis = "\u2026";

// The bytes of `text` up to `end` without the white space they end in.
std::string_view withoutTrailingSpace(std::string_view text, std::size_t end) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto i = static_cast<int32_t>(end);
    while (i > 0) {
        int32_t before = i;
        UChar32 c = 0;
        U8_PREV(s, 0, before, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        i = before;
    }
    return text.substr(0, static_cast<std::size_t>(i));
}

}  // namespace

CutText::CutText(std::string text) { pieces_.push_back({std::move(text), false}); }

CutText::CutText(const char* text) : CutText(std::string(text)) {}

std::string CutText::whole() const {
    std::string out;
    for (const Piece& p : pieces_) out += p.text;
    return out;
}

std::string CutText::fitted(double width, const LineMeasure& measure) const {
    if (!measure) return whole();
    return fit([&](std::string_view text) { return measure(text) <= width; }).text;
}

std::string CutText::fitted(const std::function<bool(std::string_view)>& fits) const {
    if (!fits) return whole();
    return fit(fits).text;
}

std::string CutText::fittedOver(const std::function<bool(std::string_view)>& fits) const {
    if (!fits) return whole();
    return fit(fits, true).text;
}

CutText::Fit CutText::fit(const std::function<bool(std::string_view)>& fits, bool spread) const {
    std::string line = whole();
    if (fits(line)) return {std::move(line), 0};

    // Where each giving piece's characters end; the longest count bounds
    // the search.
    std::vector<std::vector<std::size_t>> ends(pieces_.size());
    std::size_t longest = 0;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!pieces_[i].gives) continue;
        ends[i] = userCharacterEnds(pieces_[i].text);
        longest = std::max(longest, ends[i].size());
    }
    if (longest < 2) return {std::move(line), 0};  // nothing can get shorter

    // The line with each giving piece cut to at most its `keeps` characters.
    const auto buildEach = [&](const std::vector<std::size_t>& keeps) {
        std::string out;
        for (std::size_t i = 0; i < pieces_.size(); ++i) {
            const Piece& p = pieces_[i];
            const std::size_t keep = keeps[i];
            if (!p.gives || ends[i].size() <= keep) {
                out += p.text;
                continue;
            }
            std::string_view kept = withoutTrailingSpace(p.text, ends[i][keep - 1]);
            if (kept.empty()) kept = std::string_view(p.text).substr(0, ends[i][keep - 1]);
            out += kept;
            out += kEllipsis;
        }
        return out;
    };
    const auto build = [&](std::size_t keep) { return buildEach(std::vector<std::size_t>(pieces_.size(), keep)); };

    // The largest keep in [1, longest - 1] whose line fits; widths grow
    // with keep, so a binary search finds it.
    std::size_t low = 1;
    std::string best = build(1);
    if (!fits(best)) return {std::move(best), 1};
    std::size_t high = longest - 1;
    while (low < high) {
        const std::size_t mid = low + (high - low + 1) / 2;
        std::string candidate = build(mid);
        if (fits(candidate)) {
            low = mid;
            best = std::move(candidate);
        } else {
            high = mid - 1;
        }
    }
    if (!spread) return {std::move(best), low};

    // Room the even cut leaves (the rest of a second line, say) goes to
    // the names in their order, each as far as the text still fits.
    std::vector<std::size_t> keeps(pieces_.size(), low);
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        if (!pieces_[i].gives || ends[i].size() <= low) continue;
        std::size_t lo = low, hi = ends[i].size();  // hi: the whole piece
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo + 1) / 2;
            keeps[i] = mid;
            std::string candidate = buildEach(keeps);
            if (fits(candidate)) {
                lo = mid;
                best = std::move(candidate);
            } else {
                hi = mid - 1;
            }
        }
        keeps[i] = lo;
    }
    return {std::move(best), low};
}

}  // namespace morvane
