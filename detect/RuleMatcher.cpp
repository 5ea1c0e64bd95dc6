/*
 * Finds the detection rules that one value fits and ranks them. The constructor turns an immutable
 * rule table into per-rule lookups. A query then takes the rules whose prefix begins the value,
 * followed by the prefixless rules that fit its length, and runs each through checks ordered from
 * cheap to costly: length, context filter, placeholder, pattern, verification. Survivors are
 * settled against one another by collision lists and context score. What is derived from the name,
 * label and source host is made on first use and cached in a WordForms, so one such object serves
 * one name, label and context, and is filled without locking even through const methods.
 */
#include "detect/RuleMatcher.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstdio>
#include <tuple>
#include <utility>

#include "detect/Codecs.h"
#include "detect/Decoders.h"

namespace morvane::detect {

namespace {

// Root-locale case mapping of texts that are not secret (names, hosts).
icu::UnicodeString toICU(const Units& units) {
    icu::UnicodeString s(units.data(), static_cast<int32_t>(units.size()));
    // Ill-formed units are replaced, as decoding them to text would.
    for (int32_t i = 0; i < s.length(); ++i) {
        const char16_t u = s.charAt(i);
        // A high surrogate followed by a low one is a valid pair, so both are stepped over. Any
        // other surrogate falls to the branch below, where one unit replaces one unit and the
        // length the loop tests stays the same.
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.length() && s.charAt(i + 1) >= 0xDC00 && s.charAt(i + 1) <= 0xDFFF) {
            ++i;
        } else if (u >= 0xD800 && u <= 0xDFFF) {
            s.setCharAt(i, 0xFFFD);
        }
    }
    return s;
}

Units fromICU(const icu::UnicodeString& s) {
    // The length is passed on because ICU does not promise a terminating zero in this buffer.
    return Units(std::u16string_view(s.getBuffer(), static_cast<std::size_t>(s.length())));
}

Units uppercased(const Units& text) {
    // Root-locale upper-casing maps ASCII to ASCII one for one: a name that
    // is all ASCII is mapped in place of a round trip through ICU.
    if (std::all_of(text.begin(), text.end(), [](char16_t u) { return u < 0x80; })) return text.uppercasedASCII();
    // Outside ASCII the length may change: "ß" becomes "SS". Comparing lengths before upper-casing
    // is therefore valid for ASCII names alone.
    icu::UnicodeString s = toICU(text);
    s.toUpper(icu::Locale::getRoot());
    return fromICU(s);
}

// Used on both the rules' hosts and the source host, so that the two sides of the host comparison
// are folded in the same way.
std::string lowercasedString(const std::string& text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The word form's unit for each ASCII unit: A-Z lower-cased, a-z and 0-9
// kept, anything else "_".
constexpr std::array<char16_t, 128> kASCIIFormUnit = [] {
    // Indexed by the unit itself with no bounds check, so a caller must first know that the text
    // is ASCII. It has to agree with the ASCII branches of wordForm, or the same name would get
    // different forms depending on its length.
    std::array<char16_t, 128> out{};
    for (char16_t u = 0; u < 128; ++u) {
        if (u >= u'A' && u <= u'Z') {
            out[u] = static_cast<char16_t>(u - u'A' + u'a');
        } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
            out[u] = u;
        } else {
            out[u] = u'_';
        }
    }
    return out;
}();

// unknown rises to possible, possible to likely, within the cap; likely and
// certain keep the verified level.
Confidence lifted(Confidence d, Confidence cap) {
    // The lift is one step at most. With a cap of likely, unknown gives possible and possible
    // gives likely; with a cap of possible, both give possible.
    switch (d) {
        case Confidence::unknown: return cap >= Confidence::possible ? Confidence::possible : Confidence::unknown;
        case Confidence::possible: return cap >= Confidence::likely ? Confidence::likely : cap;
        case Confidence::likely:
        case Confidence::certain: return lower(cap, d);
    }
    return d;
}

}  // namespace

std::string_view Evidence::caseName() const noexcept {
    switch (kind) {
        case Kind::checksum: return "checksum";
        case Kind::host: return "host";
        case Kind::name: return "name";
        case Kind::deps: return "deps";
        case Kind::app: return "app";
        case Kind::pair: return "pair";
        case Kind::label: return "label";
        case Kind::marker: return "marker";
        case Kind::decoded: return "decoded";
        case Kind::format: return "format";
        case Kind::structure: return "structure";
    }
    // Reached only by a kind outside the enumerators. The switch has no default, so a compiler can
    // still warn about a new kind that lacks a name.
    return "format";
}

// Prints the case and a checksum's outcome alone; the name, host or label that a piece of evidence
// holds stays out of the output.
void PrintTo(const Evidence& e, std::ostream* os) {
    *os << e.caseName();
    if (e.kind == Evidence::Kind::checksum) *os << (e.ok ? "(ok)" : "(failed)");
}

// The rule appears as its position in the table. Mode, context hits and facts are left out, so a
// failing comparison may print two records alike that differ in those.
void PrintTo(const Matched& m, std::ostream* os) {
    *os << "Matched(rule " << m.rule << ", " << confidenceName(m.confidence) << ", score " << m.score;
    if (m.gated) *os << ", gated";
    *os << ", evidence [";
    for (std::size_t i = 0; i < m.evidence.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(m.evidence[i], os);
    }
    *os << "])";
}

// Every per-rule vector filled here gets exactly one entry per rule, an empty one where the rule
// has nothing, because they are all indexed by the rule's position in the table. Skipping a push
// for one rule would shift the data of those after it.
Matcher::Matcher(std::shared_ptr<const RuleTable> table) : table_(std::move(table)) {
    // Marker texts as units, once, rather than for every value.
    for (const Rule& rule : table_->rules()) {
        std::optional<Units> marker;
        if (rule.verify && rule.verify->marker && !rule.verify->marker->empty())
            marker = Units::fromString(*rule.verify->marker);
        // Has to stay the first push of the loop body: from here on markerUnits_.size() - 1 is the
        // position of the current rule, and the name and keyword lookups below rely on it.
        markerUnits_.push_back(std::move(marker));
        // Entry i belongs to kAllModes[i], here and in modeOf. A kAllModes of more than three
        // modes would need a larger array.
        std::array<std::optional<Units>, 3> modes;
        if (rule.mode) {
            for (std::size_t i = 0; i < std::size(kAllModes); ++i) {
                const auto& m = rule.mode->marker(kAllModes[i]);
                if (m && !m->empty()) modes[i] = Units::fromString(*m);
            }
        }
        modeUnits_.push_back(std::move(modes));
        connectionUrl_.push_back(rule.kind == "connectionUrl");
        // A rule that does not say whether it is gated counts as gated.
        keywordGated_.push_back(rule.match.keywordGated.value_or(true) ? 1 : 0);
        NameLengths lengths;
        for (const Units& name : table_->nameUnits()[markerUnits_.size() - 1]) {
            // Bit n stands for a name of n units. Lengths of 64 and more share one flag, since
            // shifting a 64-bit value by 64 or more is undefined.
            if (name.size() < 64) {
                lengths.bits |= std::uint64_t{1} << name.size();
            } else {
                lengths.longer = true;
            }
        }
        nameLengths_.push_back(lengths);
        KeyStarts starts{};
        for (const Units& k : table_->keywords()[markerUnits_.size() - 1])
            starts.addKeyword(std::u16string_view(k.data(), k.size()));
        keyStarts_.push_back(starts);
        std::vector<std::string> hosts;
        if (rule.context && rule.context->hosts)
            for (const auto& h : *rule.context->hosts) hosts.push_back(lowercasedString(h));
        lowerHosts_.push_back(std::move(hosts));
        if (rule.match.len) {
            lengths_.emplace_back(rule.match.len->min, rule.match.len->max);
        } else {
            // No length range means that any length fits.
            lengths_.emplace_back(0, INT64_MAX);
        }
    }
    // Every length where some long-tail rule starts or stops fitting begins
    // a new stretch; within a stretch the same rules fit.
    std::vector<std::size_t> starts{0};
    for (std::size_t r : table_->longTail()) {
        const auto [lo, hi] = lengths_[r];
        // Bounds outside the usable lengths start no stretch. Testing hi first also keeps
        // INT64_MAX, the mark of an open range, from overflowing when 1 is added. A single rule
        // fitting 20 to 40 units gives stretches starting at 0, 20 and 41.
        if (lo > 0 && lo <= static_cast<std::int64_t>(kMaxValueUnits)) starts.push_back(static_cast<std::size_t>(lo));
        if (hi >= 0 && hi < static_cast<std::int64_t>(kMaxValueUnits)) starts.push_back(static_cast<std::size_t>(hi) + 1);
    }
    std::sort(starts.begin(), starts.end());
    starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
    // The fit at a stretch's first length stands for the whole stretch. Connection-URL rules are
    // dropped here, so the tail walk in candidates need not test for them.
    for (std::size_t from : starts) {
        std::vector<std::size_t> fit;
        for (std::size_t r : table_->longTail())
            if (!connectionUrl_[r] && lengthFits(r, from)) fit.push_back(r);
        tailFrom_.push_back(from);
        tailRules_.push_back(std::move(fit));
    }
    tailAt_.reserve(kMaxValueUnits + 1);
    for (std::size_t n = 0; n <= kMaxValueUnits; ++n) {
        // The last stretch that starts at or before n. With starts 0, 20 and 41, a length of 40
        // gives index 1 and 41 gives index 2. The 0 put into the starts ensures that there is one
        // for every n, so the subtraction cannot go below zero.
        const auto at = std::upper_bound(tailFrom_.begin(), tailFrom_.end(), n) - tailFrom_.begin() - 1;
        tailAt_.push_back(static_cast<std::uint32_t>(at));
    }
}

// Tests the size before building the word forms, so an oversized value does not cost a pass over
// the label.
std::vector<Matched> Matcher::candidates(const Units& value, const DetectContext& context,
                                         const std::optional<Units>& name, const std::optional<Units>& label) const {
    if (value.empty() || value.size() > kMaxValueUnits) return {};
    return candidates(value, context, name, label, WordForms(name, label));
}

// For a caller that tries many values under one label: labelForm must be the word form of that
// same label, and is used in place of making it again.
std::vector<Matched> Matcher::candidates(const Units& value, const DetectContext& context,
                                         const std::optional<Units>& name, const std::optional<Units>& label,
                                         const std::optional<Units>& labelForm) const {
    if (value.empty() || value.size() > kMaxValueUnits) return {};
    return candidates(value, context, name, label, WordForms(name, label, labelForm));
}

// Prefix rules and long-tail rules come from separate walks but are judged by the same
// evaluateInto. The forms must have been made from this name and label and be used with this
// context only.
std::vector<Matched> Matcher::candidates(const Units& value, const DetectContext& context,
                                         const std::optional<Units>& name, const std::optional<Units>& label,
                                         const WordForms& forms) const {
    // One vector, returned as itself from every path.
    std::vector<Matched> kept;
    // Repeated for callers that bring their own forms. The upper limit also matters to the tail
    // lookup, whose table ends at kMaxValueUnits.
    if (value.empty() || value.size() > kMaxValueUnits) return kept;

    const auto consider = [&](std::size_t r, std::size_t prefix) {
        // Connection-URL rules serve the URL scan only; a length outside the
        // rule's range ends its evaluation at once, so it is not started.
        if (connectionUrl_[r] || !lengthFits(r, value.size())) return;
        evaluateInto(kept, r, value, context, name, label, forms, prefix);
    };
    // The walk hands over the rule's longest prefix that begins the value.
    table_->forEachPrefixHit(value, consider);
    for (std::size_t r : tailFor(value.size())) {
        // A long-tail rule has no prefix: gated unless it says otherwise,
        // and refused here when its context cannot hit.
        const bool gated = keywordGated_[r] != 0;
        if (gated && !mayHit(r, context, name, label, forms)) continue;
        // For a gated rule, mayHit has just answered yes, and passing that on spares asking again.
        // An ungated rule passes false, which has no effect because its context filter is not
        // consulted.
        evaluateInto(kept, r, value, context, name, label, forms, std::nullopt, gated);
    }
    // A lone match keeps the confidence it was given; lowering for competition needs at least two.
    if (kept.size() >= 2) settle(kept);
    return kept;
}

// Reduces rival matches in three steps: gated against ungated, declared winners, then score. The
// steps work on what the earlier ones left, so their order changes the outcome. The list may come
// out empty when rules beat each other.
void Matcher::settle(std::vector<Matched>& kept) const {
    const auto& rules = table_->rules();
    // A gated match next to an ungated one stays only when its rule says it
    // collides with one of the ungated rules.
    std::vector<std::string> ungatedIds;
    // Ids are copied before anything is erased, because erasing moves the records about.
    for (const Matched& m : kept)
        if (!m.gated) ungatedIds.push_back(rules[m.rule].id);
    if (!ungatedIds.empty()) {
        std::erase_if(kept, [&](const Matched& m) {
            if (!m.gated) return false;
            const auto& collides = rules[m.rule].collides;
            if (!collides) return true;
            return std::none_of(collides->with.begin(), collides->with.end(),
                                [&](const std::string& id) { return contains(ungatedIds, id); });
        });
        // At least one ungated match is left here, and a single one needs no further ranking.
        if (kept.size() < 2) return;
    }

    // Rules that another remaining rule beats disappear (both, when two
    // rules name each other).
    std::vector<std::string> remainingIds;
    for (const Matched& m : kept) remainingIds.push_back(rules[m.rule].id);
    // Beaten ids are gathered in full before any removal, so a rule that is itself beaten still
    // beats others: if A wins over B and B over C, both B and C go.
    std::vector<std::string> beaten;
    for (const Matched& m : kept) {
        const auto& collides = rules[m.rule].collides;
        if (!collides || !collides->wins) continue;
        for (const auto& id : *collides->wins)
            if (contains(remainingIds, id)) beaten.push_back(id);
    }
    if (!beaten.empty()) {
        std::erase_if(kept, [&](const Matched& m) { return contains(beaten, rules[m.rule].id); });
        if (kept.size() < 2) return;
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Matched& a, const Matched& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.rule < b.rule;
    });
    // One clear leader stands alone: scores of 6 and 3.05 leave the first. Scores of 4, 4 and 2
    // have no leader, so all three stay, and so do matches without any context score.
    if (kept[1].score < kept[0].score && kept[0].score > 0) {
        Matched best = std::move(kept[0]);
        // A match that had rivals is at most likely, even if verification had made it certain, and
        // its rule's ceiling applies on top.
        Confidence c = lower(best.confidence, Confidence::likely);
        if (const auto& ceiling = rules[best.rule].ceiling) c = lower(c, *ceiling);
        best.confidence = c;
        kept.clear();
        kept.push_back(std::move(best));
        return;
    }
    // Without a leader the order returns to that of the table, so score does not show in it. Each
    // match that was more than unknown becomes possible, since none can be preferred.
    std::stable_sort(kept.begin(), kept.end(), [](const Matched& a, const Matched& b) { return a.rule < b.rule; });
    for (Matched& m : kept)
        if (m.confidence != Confidence::unknown) m.confidence = Confidence::possible;
}

// Notes only how a keyword begins, with at most its first three units. For single units the index
// is cut to seven bits, so a unit above 127 shares a place with an ASCII one; that can let a rule
// through needlessly, while longestKeywordIn still decides.
void Matcher::KeyStarts::addKeyword(std::u16string_view k) noexcept {
    // An empty keyword is found after any "_", so the filter must not turn its rule away.
    if (k.empty()) {
        always = true;
    } else if (k.size() == 1) {
        set(singles, k[0] & 127u);
    } else if (k.size() == 2) {
        set(pairs, pairBit(k[0], k[1]));
    } else {
        set(threes, threeBit(k[0], k[1], k[2]));
    }
}

Matcher::KeyStarts Matcher::KeyStarts::ofForm(std::u16string_view form) noexcept {
    // A keyword is looked for right after each "_": a keyword of one unit
    // needs that unit, one of two units that pair, a longer one the three
    // units there.
    KeyStarts out{};
    const char16_t* const f = form.data();
    const std::size_t m = form.size();
    // Stops before the last unit, after which nothing can begin. "_db_url_" has starts at units 1
    // and 4. Writing p + 1 < m rather than p < m - 1 keeps an empty form from wrapping round.
    for (std::size_t p = 0; p + 1 < m; ++p)
        if (f[p] == u'_') out.addStart(f, m, p);
    return out;
}

// Keeps pointers to the name and to a label form passed in, not copies, so both must outlive this
// object. An empty name or label counts as absent, and a label form given with an absent label is
// ignored.
Matcher::WordForms::WordForms(const std::optional<Units>& n, const std::optional<Units>& l,
                              const std::optional<Units>& labelForm) {
    if (n && !n->empty()) rawName = &*n;
    if (!l || l->empty()) return;
    if (labelForm) {
        label = &*labelForm;
    } else {
        ownLabel = wordForm(*l);
        label = &*ownLabel;
    }
}

// Makes the form on the first call and returns the same view afterwards; the view points into this
// object. The caller must have checked that there is a name, because rawName is null otherwise.
// "API-Key" gives "_api_key_".
std::u16string_view Matcher::WordForms::nameForm() const {
    if (!name.made) {
        name.made = true;
        const Units& n = *rawName;
        if (n.size() + 2 <= name.small.size() && nameIsASCII()) {
            // wordForm for ASCII: one unit each, between two "_".
            std::size_t k = 0;
            name.small[k++] = u'_';
            for (char16_t u : n) name.small[k++] = kASCIIFormUnit[u];
            name.small[k++] = u'_';
            name.view = std::u16string_view(name.small.data(), k);
        } else {
            // Long or non-ASCII names take the general route, where one unit may become two.
            name.large = wordForm(n);
            name.view = std::u16string_view(name.large.data(), name.large.size());
        }
    }
    return name.view;
}

// Finds where keywords could begin in the name, and makes the name's form on the way if nobody has
// asked for it yet. Like nameForm it needs a non-empty name. Both routes must note the same
// starts.
void Matcher::WordForms::makeNameStarts() const {
    const Units& n = *rawName;
    if (!name.made && n.size() + 2 <= name.small.size() && nameIsASCII()) {
        // The ASCII form is made and its "_" noted in one pass, so the
        // starts are read from those places alone (the last "_" ends the
        // form and starts nothing).
        std::array<std::uint8_t, std::tuple_size_v<decltype(name.small)>> at;  // NOLINT(cppcoreguidelines-pro-type-member-init): only `count` are read
        // A place is held in one byte, so the small buffer must not grow beyond 256 units. A name
        // made of "_" throughout fills n + 1 places, which fits because n + 2 units fit the
        // buffer.
        std::size_t count = 0;
        std::size_t k = 0;
        at[count++] = 0;
        name.small[k++] = u'_';
        std::size_t i = 0;
#if defined(__SSE2__)
        // Eight units at a time: A-Z lower-cased, a-z and 0-9 kept, the
        // rest "_" (every unit is ASCII, so signed comparisons serve).
        const auto within = [](__m128i u, char16_t lo, char16_t hi) {
            // SSE2 has strict comparisons for these units, so the bounds are widened by one to
            // take in lo and hi themselves.
            return _mm_and_si128(_mm_cmpgt_epi16(u, _mm_set1_epi16(static_cast<short>(lo - 1))),
                                 _mm_cmplt_epi16(u, _mm_set1_epi16(static_cast<short>(hi + 1))));
        };
        const __m128i underscore = _mm_set1_epi16(static_cast<short>(u'_'));
        // A name of 20 units takes two rounds here and leaves 4 units to the loop below, which
        // handles the whole name where SSE2 is not available.
        for (; i + 8 <= n.size(); i += 8) {
            const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(n.data() + i));
            const __m128i upper = within(u, u'A', u'Z');
            const __m128i word = _mm_or_si128(upper, _mm_or_si128(within(u, u'a', u'z'), within(u, u'0', u'9')));
            const __m128i mapped = _mm_add_epi16(u, _mm_and_si128(upper, _mm_set1_epi16(u'a' - u'A')));
            // Picks the mapped unit where the word mask is set and "_" elsewhere. In the byte mask
            // taken from this, a "_" at unit 3 sets bits 6 and 7; the lowest set bit halved gives
            // 3, and clearing two bits moves on to the next "_".
            const __m128i out = _mm_or_si128(_mm_and_si128(word, mapped), _mm_andnot_si128(word, underscore));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(name.small.data() + k), out);
            // Two mask bits a unit: each "_" noted once.
            for (auto bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(out, underscore))); bits != 0;
                 bits &= bits - 1, bits &= bits - 1)
                at[count++] = static_cast<std::uint8_t>(k + static_cast<unsigned>(__builtin_ctz(bits)) / 2);
            k += 8;
        }
#endif
        for (; i < n.size(); ++i) {
            const char16_t u = n[i];
            const char16_t c = kASCIIFormUnit[u];
            name.small[k] = c;
            // The place is written every time but counted only for a "_", so a place that is not
            // wanted is overwritten by the next unit's.
            at[count] = static_cast<std::uint8_t>(k);
            count += c == u'_' ? 1 : 0;
            ++k;
        }
        name.small[k++] = u'_';
        name.view = std::u16string_view(name.small.data(), k);
        name.made = true;
        KeyStarts starts{};
        // Runs once the closing "_" is in place, because the units looked at after a start may
        // reach to the end of the form.
        for (std::size_t j = 0; j < count; ++j) starts.addStart(name.small.data(), k, at[j]);
        name.starts = starts;
    } else {
        // The form is already made, or the name is too long or not ASCII, so the starts come from
        // a second pass over the finished form.
        name.starts = KeyStarts::ofForm(nameForm());
    }
    name.startsMade = true;
}

// Cached because every rule with a label to check asks for it, and a label can be long. The label
// pointer must be set, so callers test for a non-empty label first.
const Matcher::KeyStarts& Matcher::WordForms::labelFormStarts() const {
    if (!labelStartsMade) {
        labelStarts = KeyStarts::ofForm(std::u16string_view(label->data(), label->size()));
        labelStartsMade = true;
    }
    return labelStarts;
}

// The whole name in upper case without the surrounding "_", for comparison with a rule's full
// names. It too needs a non-empty name, and the returned view lives as long as this object.
std::u16string_view Matcher::WordForms::upperNameForm() const {
    if (!upperName.made) {
        upperName.made = true;
        const Units& n = *rawName;
        if (n.size() <= upperName.small.size() && nameIsASCII()) {
            for (std::size_t i = 0; i < n.size(); ++i) {
                const char16_t u = n[i];
                upperName.small[i] = u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - u'a' + u'A') : u;
            }
            upperName.view = std::u16string_view(upperName.small.data(), n.size());
        } else {
            upperName.large = uppercased(n);
            upperName.view = std::u16string_view(upperName.large.data(), upperName.large.size());
        }
    }
    return upperName.view;
}

// Makes the label's form itself. The label pointer then refers to a member of this very object.
Matcher::WordForms::WordForms(const std::optional<Units>& n, const std::optional<Units>& l) {
    if (n && !n->empty()) rawName = &*n;
    if (l && !l->empty()) {
        ownLabel = wordForm(*l);
        label = &*ownLabel;
    }
}

std::optional<Matched> Matcher::evaluate(std::size_t r, const Units& value, const DetectContext& context,
                                         const std::optional<Units>& name, const std::optional<Units>& label) const {
    return evaluate(r, value, context, name, label, WordForms(name, label));
}

// Judges a single rule without settling it against others. Unlike candidates it does not leave out
// connection-URL rules. A rule without prefixes, or with none that begins the value, is evaluated
// as having no prefix hit and may thus be gated.
std::optional<Matched> Matcher::evaluate(std::size_t r, const Units& value, const DetectContext& context,
                                         const std::optional<Units>& name, const std::optional<Units>& label,
                                         const WordForms& forms) const {
    const auto prefix = table_->prefixUnits()[r].empty() ? std::nullopt : table_->longestPrefixUnits(r, value);
    std::vector<Matched> out;
    if (!evaluateInto(out, r, value, context, name, label, forms, prefix)) return std::nullopt;
    return std::move(out.front());
}

// Appends one record and returns true, or returns false and leaves out as it was: the record is
// added after the last check that can refuse. mayHitKnown may be true only if mayHit has already
// said yes for this rule and these forms.
bool Matcher::evaluateInto(std::vector<Matched>& out, std::size_t r, const Units& value, const DetectContext& context,
                           const std::optional<Units>& name, const std::optional<Units>& label, const WordForms& forms,
                           std::optional<std::size_t> prefix, bool mayHitKnown) const {
    const Rule& rule = table_->rules()[r];
    const std::size_t n = value.size();

    if (rule.match.len) {
        const auto length = static_cast<std::int64_t>(n);
        if (length < rule.match.len->min || length > rule.match.len->max) return false;
    }
    const bool prefixHit = prefix.has_value();
    // A gated rule needs its context before anything else; an ungated one
    // only once its pattern has matched. A context that cannot hit refuses
    // a gated rule at once.
    const bool gated = !prefixHit && rule.match.keywordGated.value_or(true);
    if (gated && !mayHitKnown && !mayHit(r, context, name, label, forms)) return false;
    // Only the part after the prefix is judged, since a real prefix followed by filler is still
    // filler.
    if (isPlaceholder(value, prefix.value_or(0))) return false;
    std::optional<ContextScore> scored;
    if (gated) {
        // For a gated rule the context is scored before the more costly pattern is run; for an
        // ungated one the score waits until the pattern has matched. Either way it is computed
        // once.
        scored = contextScore(r, context, name, label, forms);
        if (!scored->hit) return false;
    }

    if (!table_->regexes()[r].coversWhole(std::u16string_view(value.data(), n))) return false;
    if (!scored) scored = contextScore(r, context, name, label, forms);
    ContextScore& cs = *scored;

    // Certain is within reach only for a rule whose own ceiling allows it, since the default stops
    // at likely.
    const Confidence cap = rule.ceiling.value_or(Confidence::likely);
    Confidence base = cap;
    bool verified = false;
    std::optional<bool> checksum;  // the checksum's outcome, when it counts
    bool marker = false;
    std::optional<Decoders::Decoded> decoded;
    if (rule.verify) {
        const Rule::Verify& v = *rule.verify;
        if (v.checksum) {
            if (checksumPasses(r, value)) {
                checksum = true;
                verified = true;
            } else if (!v.checksumSoft.value_or(false)) {
                // A failed checksum does not refuse the value: it is reported as failed evidence
                // and the base falls to possible. With checksumSoft set the failure leaves no
                // trace at all.
                checksum = false;
                base = Confidence::possible;
            }
        }
        // An empty marker would be found in every value and prove nothing.
        if (markerUnits_[r] && value.contains(*markerUnits_[r])) {
            marker = true;
            verified = true;
        }
        if (v.decoder) {
            const auto decoder = Decoders::lookup(*v.decoder);
            // A decoder the detector does not have verifies nothing.
            if (!decoder) return false;
            decoded = Decoders::decode(*decoder, value, context.now);
            // Unlike a failed checksum, a failed decoding means that the value is not of this
            // rule.
            if (!decoded->ok) return false;
            verified = true;
        }
    }

    Confidence d = Confidence::unknown;
    // A gated match starts from unknown even when verified. An ungated one whose ceiling is
    // certain gets likely from its pattern alone and certain only with a passed check.
    if (!gated) d = verified ? base : lower(base, Confidence::likely);

    // The record is made in place, its evidence (the rule's own checks,
    // then the context's) in one allocation.
    Matched& m = out.emplace_back();
    // The rule's own evidence is at most a checksum, a marker and a decoding; format is used only
    // when none of them is there.
    m.evidence.reserve(kMaxOwnEvidence + cs.evidence.size());
    if (checksum) m.evidence.push_back(Evidence::checksum(*checksum));
    if (marker) m.evidence.push_back(Evidence::plain(Evidence::Kind::marker));
    if (decoded) {
        m.evidence.push_back(Evidence::plain(Evidence::Kind::decoded));
        m.facts = std::move(decoded->facts);
    }
    // Says that nothing but the pattern spoke for the value. A soft checksum that failed ends up
    // here as well.
    if (!verified && m.evidence.empty()) m.evidence.push_back(Evidence::plain(Evidence::Kind::format));

    m.rule = r;
    // Any context evidence lifts the level by one step within the cap. A gated match has such
    // evidence by definition, so it goes from unknown to possible and no higher.
    m.confidence = cs.evidence.empty() ? lower(cap, d) : lifted(d, cap);
    m.contextHits = static_cast<int>(cs.evidence.size());
    for (auto& e : cs.evidence) m.evidence.push_back(std::move(e));
    m.mode = modeOf(r, value);
    m.score = cs.score;
    m.gated = gated;
    return true;
}

// A cheap filter that may say yes in vain but must not say no when contextScore would hit. A new
// way to hit added there has to be let through here too. Dependencies and the source app are
// absent because they add score without ever setting hit.
bool Matcher::mayHit(std::size_t r, const DetectContext& context, const std::optional<Units>& name,
                     const std::optional<Units>& label, const WordForms& forms) const {
    // contextScore hits on the rule's name or a keyword in the name, a
    // keyword in the label, the source host, or the pending pair.
    if (name && !name->empty()) {
        // Equal length is enough to pass, the comparison itself being left to contextScore. A name
        // that is not ASCII passes at once, as upper-casing may change its length.
        if (!forms.nameIsASCII() || nameLengths_[r].has(name->size())) return true;
        if (KeyStarts::meet(forms.nameStarts(), keyStarts_[r])) return true;
    }
    if (label && !label->empty() && KeyStarts::meet(forms.labelFormStarts(), keyStarts_[r])) return true;
    const Rule& rule = table_->rules()[r];
    // The hosts are not compared here: a source host together with a rule that lists hosts is
    // worth a full scoring.
    if (context.sourceHost && !context.sourceHost->empty() && !lowerHosts_[r].empty()) return true;
    return context.pendingPair && rule.pair && *context.pendingPair == rule.pair->with;
}

ContextScore Matcher::contextScore(std::size_t r, const DetectContext& context, const std::optional<Units>& name,
                                   const std::optional<Units>& label) const {
    return contextScore(r, context, name, label, WordForms(name, label));
}

// Adds up what speaks for the rule outside the value. The name, label, source host and pending
// pair can set hit, which opens a gated rule; dependencies and the app only raise the score. A
// name counts once, as a full name or by a keyword in it.
ContextScore Matcher::contextScore(std::size_t r, const DetectContext& context, const std::optional<Units>& name,
                                   const std::optional<Units>& label, const WordForms& forms) const {
    const Rule& rule = table_->rules()[r];
    const std::vector<Units>& keywords = table_->keywords()[r];
    ContextScore out;

    if (name && !name->empty()) {
        // Upper-casing keeps an ASCII name's length: a rule with no name of
        // that length cannot name it, and its name is not upper-cased.
        bool named = false;
        if (!forms.nameIsASCII() || nameLengths_[r].has(name->size())) {
            const std::u16string_view upper = forms.upperNameForm();
            const auto& names = table_->nameUnits()[r];
            named = std::any_of(names.begin(), names.end(), [&](const Units& n) {
                return n.size() == upper.size() && std::equal(n.begin(), n.end(), upper.begin());
            });
        }
        if (named) {
            out.evidence.push_back(Evidence::name(*name));
            out.score = 6;
            out.hit = true;
        } else if (!KeyStarts::meet(forms.nameStarts(), keyStarts_[r])) {
            // No keyword of the rule can begin after any "_" of the name.
        } else if (const Units* k = longestKeywordIn(forms.nameForm(), keywords)) {
            out.evidence.push_back(Evidence::name(*name));
            // The keyword's length adds hundredths, so the more specific of two rules comes first.
            // A keyword of 5 units in the name gives 3.05, and the same keyword in the label adds
            // 2.05, for 5.10 in all.
            out.score = 3 + static_cast<double>(k->size()) / 100;
            out.hit = true;
        }
    }
    if (label && !label->empty() && KeyStarts::meet(forms.labelFormStarts(), keyStarts_[r])) {
        if (const Units* k = longestKeywordIn(*forms.label, keywords)) {
            out.score += 2 + static_cast<double>(k->size()) / 100;
            out.evidence.push_back(Evidence::label(*k));
            out.hit = true;
        }
    }
    if (context.sourceHost && !context.sourceHost->empty() && rule.context && rule.context->hosts) {
        // Lower-cased once for all rules and kept in the forms. Using the same forms with another
        // context would compare against the earlier host.
        if (!forms.lowerHost) forms.lowerHost = lowercasedString(*context.sourceHost);
        const std::string& source = *forms.lowerHost;
        for (const std::string& host : lowerHosts_[r]) {
            // The host itself, or a name under it ("." + host ends the source).
            if (source == host || (source.size() > host.size() && endsWith(source, host) &&
                                   source[source.size() - host.size() - 1] == '.')) {
                // The evidence keeps the host as it was given, not in lower case. The break makes
                // the host count once even if several of the rule's hosts cover it.
                out.evidence.push_back(Evidence::host(*context.sourceHost));
                out.score += 4;
                out.hit = true;
                break;
            }
        }
    }
    if (context.pendingPair && rule.pair && *context.pendingPair == rule.pair->with) {
        out.evidence.push_back(Evidence::pair(*context.pendingPair));
        out.score += 4;
        out.hit = true;
    }
    // The first listed dependency that the project has counts; further ones add nothing.
    if (rule.context && rule.context->deps && !context.projectDeps.empty()) {
        for (const auto& d : *rule.context->deps) {
            if (contains(context.projectDeps, d)) {
                out.evidence.push_back(Evidence::deps(d));
                out.score += 2;
                break;
            }
        }
    }
    // The app is compared exactly, upper and lower case included.
    if (context.sourceApp && !context.sourceApp->empty() && rule.context && rule.context->apps &&
        contains(*rule.context->apps, *context.sourceApp)) {
        out.evidence.push_back(Evidence::app(*context.sourceApp));
        out.score += 1;
    }
    return out;
}

// Tells whether everything after the prefix is one unit repeated, separators aside. If "xoxb-" is
// the prefix of "xoxb-0000-0000", the run is 8 units of "0". The first unit that differs ends the
// scan, so ordinary values cost little.
bool Matcher::isPlaceholder(const Units& value, std::size_t prefixUnits) {
    // Separators do not count, so "xoxb-0000-0000" is as empty as "0000".
    const auto separator = [](char16_t u) { return u == u'-' || u == u'_' || u == u'.'; };
    std::size_t i = prefixUnits;
    while (i < value.size() && separator(value[i])) ++i;
    // Nothing but separators after the prefix is not called a placeholder; the pattern decides on
    // such a value.
    if (i >= value.size()) return false;
    const char16_t first = value[i];
    std::size_t run = 0;
    for (; i < value.size(); ++i) {
        if (separator(value[i])) continue;
        if (value[i] != first) return false;
        ++run;
    }
    return run >= kMinPlaceholderRun;
}

// Takes the units between the longest matching prefix and the trailing checksum as the body,
// computes its CRC and compares. A rule without a matching prefix has its body start at unit 0.
bool Matcher::checksumPasses(std::size_t r, const Units& value) const {
    const Rule& rule = table_->rules()[r];
    if (!rule.verify || !rule.verify->checksum) return false;
    const std::string& scheme = *rule.verify->checksum;
    const std::size_t n = value.size();
    const std::size_t p = table_->longestPrefixUnits(r, value).value_or(0);

    if (scheme == "crc32-base62-6") {
        // The body must hold at least one unit. The sum is compared, not n - 6, which would wrap
        // for a short value. With a prefix of 4 units and 40 in total, units 4 to 33 are the body
        // and 34 to 39 the checksum.
        if (!(p + 6 < n)) return false;
        const Units body = value.slice(static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(n - 6));
        const Units expected = Codecs::base62(Codecs::crc32(body), 6);
        // Compared as it stands, because in base 62 upper and lower case are different digits.
        return expected == value.slice(static_cast<std::ptrdiff_t>(n - 6));
    }
    if (scheme == "crc32-hex-8") {
        if (!(p + 8 < n)) return false;
        const Units body = value.slice(static_cast<std::ptrdiff_t>(p), static_cast<std::ptrdiff_t>(n - 8));
        char hex[9];
        // Eight digits, padded with leading zeros, and the terminating zero fill the buffer
        // exactly.
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(Codecs::crc32(body)));
        // Hex digits mean the same in either case, so the value's end is lower-cased to match the
        // computed text.
        return Units::fromString(hex) == value.slice(static_cast<std::ptrdiff_t>(n - 8)).lowercasedASCII();
    }
    // A scheme not handled above counts as not passed.
    return false;
}

// The mode whose marker appears earliest in the value wins; without any marker there is none.
std::optional<ModeId> Matcher::modeOf(std::size_t r, const Units& value) const {
    const Rule& rule = table_->rules()[r];
    if (!rule.mode) return std::nullopt;
    const std::u16string_view text(value.data(), value.size());
    std::optional<ModeId> best;
    std::size_t bestAt = 0;
    for (std::size_t i = 0; i < std::size(kAllModes); ++i) {
        const auto& marker = modeUnits_[r][i];
        if (!marker) continue;
        const std::u16string_view wanted(marker->data(), marker->size());
        // Once one marker is found, only an earlier place can beat it: the
        // text after that place (less the marker's last unit) is not read.
        const std::size_t reach = best ? std::min(text.size(), bestAt + wanted.size() - 1) : text.size();
        // With a marker found at unit 10, one of 4 units is sought in the first 13, so it can be
        // found at unit 9 at the latest. A marker at the same place thus loses to the mode listed
        // first. Marker lengths are at least 1, as the constructor leaves empty ones out.
        const std::size_t at = text.substr(0, reach).find(wanted);
        if (at == std::u16string_view::npos) continue;
        best = kAllModes[i];
        bestAt = at;
    }
    return best;
}

// Names the vendors whose rules' prefix fits the value but whose marker it lacks, each vendor once
// and in the order met. Neither length nor pattern is tested.
std::vector<std::string> Matcher::markersAbsent(const Units& value) const {
    std::vector<std::string> out;
    table_->forEachPrefixCandidate(value, [&](std::size_t r) {
        const Rule& rule = table_->rules()[r];
        if (!markerUnits_[r]) return;
        if (value.contains(*markerUnits_[r])) return;
        if (!contains(out, rule.vendor)) out.push_back(rule.vendor);
    });
    return out;
}

// Puts a text into the shape keywords are searched in: lower-case words with "_" around and
// between them, so "Db URL" becomes "_db_url_". A unit outside ASCII becomes "_", apart from the
// two handled below.
Units Matcher::wordForm(const Units& text) {
    Units::Storage out;
    out.reserve(text.size() + 2);
    out.push_back(u'_');
    for (char16_t u : text) {
        if (u >= u'A' && u <= u'Z') {
            out.push_back(static_cast<char16_t>(u - u'A' + u'a'));
        } else if (u == 0x212A) {
            // The Kelvin sign, whose lower case is a plain "k".
            out.push_back(u'k');
        } else if (u == 0x0130) {
            out.push_back(u'i');
            out.push_back(0x0307);
        } else if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) {
            out.push_back(u);
        } else {
            out.push_back(u'_');
        }
    }
    out.push_back(u'_');
    return Units(std::move(out));
}

std::optional<Units> Matcher::longestKeyword(const Units& wordForm, const std::vector<Units>& keywords) {
    const Units* best = longestKeywordIn(wordForm, keywords);
    if (!best) return std::nullopt;
    // Returns a copy, while the longestKeywordIn overloads return a pointer into the keywords
    // passed in.
    return *best;
}

const Units* Matcher::longestKeywordIn(const Units& wordForm, const std::vector<Units>& keywords) {
    return longestKeywordIn(std::u16string_view(wordForm.data(), wordForm.size()), keywords);
}

// A keyword must begin right after an "_" but need not end at one: "pass" is found in
// "_password_". The result points into the given keywords and is null when none is found.
const Units* Matcher::longestKeywordIn(std::u16string_view form, const std::vector<Units>& keywords) {
    if (keywords.empty()) return nullptr;
    // "_" + k is looked for at each "_" of the form, without building it.
    const Units* best = nullptr;
    // The places after an "_" are listed once rather than looked for again
    // for every keyword (on the stack for forms of ordinary length; only
    // the places listed are read).
    std::array<std::size_t, 64> shortList;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::vector<std::size_t> longList;
    std::size_t count = 0;
    for (std::size_t p = 0; p < form.size(); ++p) {
        if (form[p] != u'_') continue;
        if (count < shortList.size()) {
            shortList[count] = p + 1;
        } else {
            // Reached first at the 65th place: the 64 noted so far are copied over, and from then
            // on the long list holds them all.
            if (longList.empty()) longList.assign(shortList.begin(), shortList.end());
            longList.push_back(p + 1);
        }
        ++count;
    }
    // Chosen after the listing is complete, since the long list may move in memory while it grows.
    const std::size_t* const starts = longList.empty() ? shortList.data() : longList.data();
    for (const Units& k : keywords) {
        // Only a longer keyword can replace the best one, so among equally long ones the first
        // listed stays.
        if (best && k.size() <= best->size()) continue;
        const std::u16string_view key(k.data(), k.size());
        bool found = false;
        for (std::size_t i = 0; i < count && !found; ++i) {
            const std::size_t at = starts[i];
            // A place is at most the form's length, so this cannot wrap; after the closing "_"
            // nothing is left and only an empty keyword fits.
            if (form.size() - at < key.size()) continue;
            // The test for an empty key comes first because key[0] needs a unit to read; comparing
            // that unit settles most places without looking at the rest.
            found = key.empty() || (form[at] == key[0] && form.substr(at, key.size()) == key);
        }
        if (found) best = &k;
    }
    return best;
}

}  // namespace morvane::detect
