#include "detect/Pipeline.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "detect/EmbeddedSecrets.h"
#include "detect/Signals.h"
#include "detect/StructureScan.h"
#include "detect/TextChecks.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace morvane::detect {

namespace {

// The units that end a token.
constexpr std::u16string_view kStopUnits = u" \t\n\"'`()<>[]{},;|";

// The same as a table for the ASCII range; no unit above it stops a token.
constexpr std::array<bool, 128> kStops = [] {
    std::array<bool, 128> t{};
    for (char16_t u : kStopUnits) t[u] = true;
    return t;
}();

bool isStop(char16_t u) noexcept { return u < 128 && kStops[u]; }

// A label unit whose word form is "_": anything but an ASCII letter or digit.
bool isFormBreak(char16_t u) noexcept {
    return !((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9'));
}

#if defined(__SSE2__)
// For eight units at p: two bits per unit (as _mm_movemask_epi8 gives them)
// for each unit that stops a token.
unsigned stopBits(const char16_t* p) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_setzero_si128();
    for (char16_t s : kStopUnits) hit = _mm_or_si128(hit, _mm_cmpeq_epi16(block, _mm_set1_epi16(static_cast<short>(s))));
    return static_cast<unsigned>(_mm_movemask_epi8(hit));
}

// The same for each unit whose word form is "_". Units from U+8000 up
// compare as negative and so fall outside every range, as they should.
unsigned formBreakBits(const char16_t* p) noexcept {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const auto in = [&](char16_t lo, char16_t hi) {
        return _mm_and_si128(_mm_cmpgt_epi16(block, _mm_set1_epi16(static_cast<short>(lo - 1))),
                             _mm_cmplt_epi16(block, _mm_set1_epi16(static_cast<short>(hi + 1))));
    };
    const __m128i alnum = _mm_or_si128(_mm_or_si128(in(u'a', u'z'), in(u'A', u'Z')), in(u'0', u'9'));
    return static_cast<unsigned>(_mm_movemask_epi8(alnum)) ^ 0xFFFFu;
}
#endif

// The first position at or after `from` holding a unit whose word form is
// "_", or n.
std::size_t nextFormBreak(const char16_t* v, std::size_t from, std::size_t n) noexcept {
    std::size_t p = from;
#if defined(__SSE2__)
    for (; p + 8 <= n; p += 8) {
        if (const unsigned bits = formBreakBits(v + p)) return p + static_cast<std::size_t>(__builtin_ctz(bits)) / 2;
    }
#endif
    while (p < n && !isFormBreak(v[p])) ++p;
    return p;
}

// Calls fn(from, to) for each token of the value (see Pipeline::tokens), in
// order, without copying anything.
template <class Fn>
void forEachToken(const Units& value, Fn&& fn) {
    const std::size_t n = value.size();
    const char16_t* const v = value.data();
    std::size_t start = 0;
    const auto stopAt = [&](std::size_t i) {
        std::size_t end = i;
        while (end > start && (v[end - 1] == u':' || v[end - 1] == u'.')) --end;
        if (end - start >= Pipeline::kMinTokenUnits) fn(start, end);
        start = i + 1;
    };
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 8 <= n; i += 8) {
        for (unsigned bits = stopBits(v + i); bits != 0;) {
            const auto bit = static_cast<unsigned>(__builtin_ctz(bits));
            bits &= ~(3u << bit);  // both bits of the unit
            stopAt(i + bit / 2);
        }
    }
#endif
    for (; i < n; ++i)
        if (isStop(v[i])) stopAt(i);
    stopAt(n);
}

}  // namespace

// ---- Formats, candidates and findings ----

std::string_view pipelineFormatName(PipelineFormat format) noexcept {
    switch (format) {
        case PipelineFormat::empty: return "empty";
        case PipelineFormat::refused: return "refused";
        case PipelineFormat::single: return "single";
        case PipelineFormat::block: return "block";
        case PipelineFormat::structured: return "structured";
    }
    return "empty";
}

std::optional<PipelineFormat> pipelineFormatFromName(std::string_view raw) noexcept {
    for (PipelineFormat f : {PipelineFormat::empty, PipelineFormat::refused, PipelineFormat::single,
                             PipelineFormat::block, PipelineFormat::structured}) {
        if (pipelineFormatName(f) == raw) return f;
    }
    return std::nullopt;
}

void PrintTo(const Candidate& c, std::ostream* os) {
    *os << "Candidate(rule " << c.rule << ", " << confidenceName(c.confidence) << ", evidence [";
    for (std::size_t i = 0; i < c.evidence.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(c.evidence[i], os);
    }
    *os << "], context " << c.contextHits << ")";
}

Finding::~Finding() {
    // Unlink the chain one companion at a time, so that releasing a long
    // chain never recurses.
    FindingRef next = std::move(pairFill);
    while (next && next.use_count() == 1) {
        FindingRef after = std::move(next->pairFill);
        next = std::move(after);
    }
}

FindingRef Finding::copy() const { return newFinding(*this); }

void Finding::wipe() noexcept {
    Finding* f = this;
    while (f) {
        // Giving the storage back zeroes all of it (WipingAllocator), so it
        // is not zeroed once more before.
        f->value = Units();
        f->facts.wipe();
        Finding* next = f->pairFill.get();
        f = next == this ? nullptr : next;
    }
}

void PrintTo(const Finding& f, std::ostream* os) {
    *os << "Finding(";
    if (f.name) *os << "name " << f.name->description() << ", ";
    *os << "value " << f.value.description() << ", ";
    PrintTo(f.verdict, os);
    *os << ", " << f.candidates.size() << " candidates";
    if (f.line) *os << ", line " << *f.line;
    if (f.pairFill) *os << ", paired";
    *os << ")";
}

void PipelineResult::wipe() noexcept {
    for (const FindingRef& f : findings) {
        if (f) f->wipe();
    }
    text = Units();  // the allocator zeroes the whole storage as it goes back
}

// ---- The pipeline's own verdicts ----

Verdict Pipeline::emptyVerdict() {
    Verdict v;
    v.kind = VerdictKind::empty;
    v.classification.cls = "unknown";
    v.classification.confidence = Confidence::unknown;
    v.headline = "detect.headline.empty";
    v.length = 0;
    return v;
}

Verdict Pipeline::randomVerdict(const Units& value, RandomEncoding encoding, std::optional<int> bytes) {
    Verdict v;
    v.kind = VerdictKind::random;
    v.classification.cls = "random";
    v.classification.confidence = Confidence::likely;
    v.headline = bytes ? "detect.headline.random" : "detect.headline.randomChars";
    v.length = value.size();
    v.random = RandomFacts{encoding, bytes};
    return v;
}

Verdict Pipeline::unknownVerdict(const Units& value, std::vector<std::string> smallPrint) {
    Verdict v;
    v.kind = VerdictKind::unknown;
    v.classification.cls = "unknown";
    v.classification.confidence = Confidence::unknown;
    v.headline = "detect.headline.nChar";
    v.smallPrint = std::move(smallPrint);
    v.length = value.size();
    return v;
}

Verdict Pipeline::identifierVerdict(const Units& value) {
    Verdict v = Verdicts::notSecret(NotSecretWhy::uuid, value);
    v.kind = VerdictKind::identifier;
    v.classification = Classification{};
    v.classification.cls = "identifier";
    v.classification.confidence = Confidence::unknown;
    return v;
}

Verdict Pipeline::configVerdict(const Units& value) {
    Verdict v;
    v.kind = VerdictKind::config;
    v.classification.cls = "config";
    v.classification.confidence = Confidence::likely;
    v.headline = Verdicts::shapeHeadline(value, std::nullopt);
    v.length = value.size();
    return v;
}

Verdict Pipeline::blockVerdict(BlockFormat format, std::size_t lines, const std::vector<FindingRef>& findings) {
    const bool secret = std::any_of(findings.begin(), findings.end(), [](const FindingRef& f) {
        const VerdictKind k = f->verdict.kind;
        return k == VerdictKind::secret || k == VerdictKind::random || k == VerdictKind::unknown;
    });
    Verdict v;
    v.kind = VerdictKind::block;
    v.classification.cls = secret ? "secret" : "config";
    v.classification.confidence = Confidence::likely;
    v.headline = "detect.headline.block";
    v.length = findings.size();
    v.block = BlockFacts{lines, format, findings.size()};
    return v;
}

// ---- Construction and the keyword index ----

// Every context keyword of the table, for finding in one pass which of them
// follow an "_" in a label's word form.
struct Pipeline::KeywordIndex {
    // Distinct keywords by their first unit; views into the table.
    std::array<std::vector<std::u16string_view>, 128> ascii;
    std::unordered_map<char16_t, std::vector<std::u16string_view>> other;
    bool hasEmpty = false;
    // The same keywords by the symbols of the word-form alphabet ("0".."9",
    // "a".."z", "_"): those of one unit by it, longer ones by their first
    // two. A keyword with a unit outside that alphabet never occurs in a
    // word form and is left out.
    static constexpr std::size_t kSymbols = 37;
    // Positions in `listed`, so that a keyword found many times in a long
    // label is marked rather than inserted into a set again and again.
    std::vector<std::u16string_view> listed;
    std::array<std::vector<std::size_t>, kSymbols> singles;
    std::array<std::vector<std::size_t>, kSymbols * kSymbols> pairs;

    static int symbol(char16_t u) {
        if (u >= u'0' && u <= u'9') return u - u'0';
        if (u >= u'a' && u <= u'z') return 10 + (u - u'a');
        if (u == u'_') return 36;
        return -1;
    }

    explicit KeywordIndex(const RuleTable& table) {
        for (const auto& list : table.keywords()) {
            for (const Units& k : list) {
                if (k.empty()) {
                    hasEmpty = true;
                    continue;
                }
                auto& bucket = k[0] < 128 ? ascii[k[0]] : other[k[0]];
                const std::u16string_view view(k.data(), k.size());
                if (std::find(bucket.begin(), bucket.end(), view) == bucket.end()) bucket.push_back(view);
            }
        }
        for (const auto& bucket : ascii) {
            for (std::u16string_view k : bucket) {
                if (!std::all_of(k.begin(), k.end(), [](char16_t u) { return symbol(u) >= 0; })) continue;
                const std::size_t id = listed.size();
                listed.push_back(k);
                if (k.size() == 1) {
                    singles[static_cast<std::size_t>(symbol(k[0]))].push_back(id);
                } else {
                    pairs[static_cast<std::size_t>(symbol(k[0])) * kSymbols + static_cast<std::size_t>(symbol(k[1]))]
                        .push_back(id);
                }
            }
        }
    }

    const std::vector<std::u16string_view>* bucket(char16_t first) const {
        if (first < 128) return ascii[first].empty() ? nullptr : &ascii[first];
        const auto it = other.find(first);
        return it == other.end() ? nullptr : &it->second;
    }

    // The unit of a label's word form that stands for one label unit, for
    // labels without the two units whose forms are longer or special.
    static char16_t formUnit(char16_t u) {
        if (u >= u'A' && u <= u'Z') return static_cast<char16_t>(u - u'A' + u'a');
        if ((u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9')) return u;
        return u'_';
    }

    // found(Matcher::wordForm(label)), read from the label in place.
    std::set<std::u16string_view> foundInLabel(const Units& label) const {
        const bool special = label.contains(char16_t{0x212A}) || label.contains(char16_t{0x0130});
        if (special) return found(Matcher::wordForm(label));
        std::vector<char> seen(listed.size(), 0);
        const std::size_t n = label.size();
        // The form is "_", the mapped label, "_"; a keyword can start after
        // the leading "_" (j = 0) or after any label unit that maps to "_".
        const auto at = [&](std::size_t j) -> char16_t { return j < n ? formUnit(label[j]) : u'_'; };
        // Every unit of the form is in the word-form alphabet, so only the
        // keywords filed under the form's next one or two units can start at j.
        for (std::size_t j = 0;; j = nextFormBreak(label.data(), j, n) + 1) {
            if (j > n) break;
            const auto s0 = static_cast<std::size_t>(symbol(at(j)));
            for (std::size_t id : singles[s0]) seen[id] = 1;
            if (j + 1 > n) continue;  // only the closing "_" is left
            const auto s1 = static_cast<std::size_t>(symbol(at(j + 1)));
            for (std::size_t id : pairs[s0 * kSymbols + s1]) {
                if (seen[id]) continue;
                const std::u16string_view k = listed[id];
                if (j + k.size() > n + 1) continue;
                bool match = true;
                for (std::size_t t = 2; t < k.size() && match; ++t) match = at(j + t) == k[t];
                if (match) seen[id] = 1;
            }
        }
        std::set<std::u16string_view> out;
        if (hasEmpty) out.insert(std::u16string_view());
        for (std::size_t id = 0; id < listed.size(); ++id)
            if (seen[id]) out.insert(listed[id]);
        return out;
    }

    // The keywords k for which "_" + k occurs in the word form, sorted.
    std::set<std::u16string_view> found(const Units& wordForm) const {
        std::set<std::u16string_view> out;
        if (hasEmpty) out.insert(std::u16string_view());
        const std::u16string_view w(wordForm.data(), wordForm.size());
        for (std::size_t p = 0; p + 1 < w.size(); ++p) {
            if (w[p] != u'_') continue;
            const auto* keywords = bucket(w[p + 1]);
            if (!keywords) continue;
            const std::u16string_view rest = w.substr(p + 1);
            for (std::u16string_view k : *keywords) {
                if (rest.starts_with(k)) out.insert(k);  // the view into the table, not into the label
            }
        }
        return out;
    }
};

Pipeline::Pipeline(std::shared_ptr<const RuleTable> table)
    : table_(std::move(table)),
      matcher_(table_),
      verdicts_(table_),
      keywords_(std::make_shared<const KeywordIndex>(*table_)) {}

std::optional<Units> Pipeline::matcherLabel(const std::optional<Units>& label) const {
    if (!label) return std::nullopt;
    return matcherLabel(*label);
}

std::optional<Units> Pipeline::matcherLabel(const Units& label) const {
    // Short labels cost little; only long ones are worth condensing.
    constexpr std::size_t kCondenseAbove = 256;
    if (label.size() <= kCondenseAbove) return label;
    const auto found = keywords_->foundInLabel(label);
    if (found.empty()) return std::nullopt;  // scores like a label without keywords
    Units::Storage joined;
    for (std::u16string_view k : found) {
        if (!joined.empty()) joined.push_back(u' ');
        joined.insert(joined.end(), k.begin(), k.end());
    }
    Units condensed(std::move(joined));
    // Keywords side by side could form a longer keyword that the label does
    // not hold; then the label itself is used.
    if (keywords_->found(Matcher::wordForm(condensed)) != found) return label;
    return condensed;
}

// ---- Tokens ----

std::vector<Units> Pipeline::tokens(const Units& value) {
    std::vector<Units> out;
    forEachToken(value, [&](std::size_t from, std::size_t to) { out.emplace_back(value.data() + from, value.data() + to); });
    return out;
}

std::ptrdiff_t Pipeline::tokenAssignment(const Units& token) {
    const std::size_t n = token.size();
    std::size_t eq = 0;
    while (eq < n && token[eq] != u'=') ++eq;
    if (eq == 0 || eq + 1 >= n) return -1;
    // The name part must read as a variable name, so that an "=" inside a
    // token does not cut it.
    const char16_t first = token[0];
    if (!(Units::isASCIILetter(first) || first == u'_')) return -1;
    for (std::size_t i = 1; i < eq; ++i) {
        const char16_t u = token[i];
        if (!(Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'_')) return -1;
    }
    // Nothing but "=" after it is base64 padding, not a value.
    std::size_t rest = eq + 1;
    while (rest < n && token[rest] == u'=') ++rest;
    if (rest == n) return -1;
    return static_cast<std::ptrdiff_t>(eq);
}

bool Pipeline::repairable(const Units& value) {
    // Every repair keeps at least the units that are neither blank nor
    // zero-width; when those alone are too many to match, no repair can.
    // A value no longer than a match may be cannot hold too many.
    if (value.size() <= Matcher::kMaxValueUnits) return true;
    std::size_t kept = 0;
    for (char16_t u : value) {
        if (Units::isBlank(u) || (u >= 0xAD && Normalize::isZeroWidth(u))) continue;
        if (++kept > Matcher::kMaxValueUnits) return false;
    }
    return true;
}

// ---- Structure hits ----

std::vector<Matched> Pipeline::structureCandidates(const StructureHit& hit, const DetectContext& context,
                                                   const std::optional<Units>& name,
                                                   const std::optional<Units>& label) const {
    const auto& rules = table_->rules();
    std::vector<Matched> out;
    for (const std::string& id : hit.ruleIds) {
        const auto position = table_->byId().find(id);
        if (position == table_->byId().end()) continue;
        const std::size_t r = position->second;
        ContextScore cs = matcher_.contextScore(r, context, name, label);
        Matched m;
        m.rule = r;
        m.confidence = rules[r].ceiling.value_or(Confidence::likely);
        m.evidence = hit.evidence;
        m.contextHits = static_cast<int>(cs.evidence.size());
        for (auto& e : cs.evidence) m.evidence.push_back(std::move(e));
        m.facts = hit.facts;
        m.score = cs.score;
        m.gated = false;
        out.push_back(std::move(m));
    }
    if (out.size() < 2) return out;

    std::vector<std::size_t> order(out.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return out[a].score > out[b].score; });
    if (out[order[1]].score < out[order[0]].score) {
        Matched best = std::move(out[order[0]]);
        best.confidence = lower(rules[best.rule].ceiling.value_or(Confidence::likely), Confidence::likely);
        return {std::move(best)};
    }
    for (Matched& m : out) m.confidence = Confidence::possible;
    return out;
}

namespace {

std::optional<Units> nonEmpty(const std::optional<Units>& name) {
    if (name && !name->empty()) return name;
    return std::nullopt;
}

// The finding takes the matches' evidence over.
FindingRef makeFinding(const std::optional<Units>& name, Units&& value, Verdict&& verdict,
                       std::vector<Matched>&& matched, KeptFacts facts) {
    auto f = newFinding();
    f->name = nonEmpty(name);
    f->value = std::move(value);
    f->verdict = std::move(verdict);
    f->candidates.reserve(matched.size());
    for (Matched& m : matched) {
        f->candidates.push_back(Candidate{m.rule, m.confidence, std::move(m.evidence), m.mode, m.contextHits});
    }
    f->facts = std::move(facts);
    return f;
}

// A structure's finding, from matches the caller still reads.
FindingRef makeFinding(const std::optional<Units>& name, const Units& value, Verdict verdict,
                       const std::vector<Matched>& matched, KeptFacts facts) {
    return makeFinding(name, Units(value), std::move(verdict), std::vector<Matched>(matched), std::move(facts));
}

// A finding no rule matched: no candidates and no facts.
FindingRef makeFinding(const std::optional<Units>& name, Units&& value, Verdict&& verdict) {
    auto f = newFinding();
    f->name = nonEmpty(name);
    f->value = std::move(value);
    f->verdict = std::move(verdict);
    return f;
}

// The same with a verdict that holds its kind alone, set in place (a block
// makes one for most of its entries).
FindingRef makeFinding(const std::optional<Units>& name, Units&& value, VerdictKind kind) {
    auto f = newFinding();
    f->name = nonEmpty(name);
    f->value = std::move(value);
    f->verdict.kind = kind;
    return f;
}

}  // namespace

std::vector<FindingRef> Pipeline::structureFindings(StructureHit& hit, const DetectContext& context,
                                                    const std::optional<Units>& name,
                                                    const std::optional<Units>& label) const {
    if (hit.notSecret) {
        Verdict verdict = Verdicts::notSecret(*hit.notSecret, hit.value);
        return {makeFinding(std::nullopt, std::move(hit.value), std::move(verdict))};
    }
    std::vector<Matched> found = structureCandidates(hit, context, name, label);
    if (found.empty()) return {};
    Verdict verdict = verdicts_.secret(hit.value, found, {});
    if (!hit.pairSecret)
        return {makeFinding(name, std::move(hit.value), std::move(verdict), std::move(found), std::move(hit.facts))};
    FindingRef first = makeFinding(name, hit.value, std::move(verdict), found, hit.facts);

    // An access key id with its secret access key.
    static const Units kAccessKeyName(u"AWS_ACCESS_KEY_ID");
    static const Units kSecretKeyName(u"AWS_SECRET_ACCESS_KEY");
    FindingRef keyId = first;
    std::vector<Matched> asKeyId = matcher_.candidates(hit.value, context, kAccessKeyName, std::nullopt);
    if (!asKeyId.empty()) {
        std::vector<Matched> best{std::move(asKeyId.front())};
        KeptFacts facts = best.front().facts;
        keyId = makeFinding(kAccessKeyName, hit.value, verdicts_.secret(hit.value, best, {}), best,
                            std::move(facts));
    }
    const auto secretRule = table_->byId().find("aws.secret-access-key");
    if (secretRule == table_->byId().end()) return {keyId};

    Matched pairMatch;
    pairMatch.rule = secretRule->second;
    pairMatch.confidence = Confidence::certain;
    pairMatch.evidence = {Evidence::plain(Evidence::Kind::structure)};
    const std::vector<Matched> pairMatches{pairMatch};
    FindingRef secret = makeFinding(kSecretKeyName, *hit.pairSecret,
                                    verdicts_.secret(*hit.pairSecret, pairMatches, {}), pairMatches, Facts{});
    keyId->pairFill = secret;
    FindingRef reported = keyId->copy();
    reported->verdict = first->verdict;
    return {reported, secret};
}

// ---- One value ----

Pipeline::Classified Pipeline::classify(const Units& value, const DetectContext& context,
                                        const std::optional<Units>& name, const std::optional<Units>& label,
                                        bool inBlock) const {
    return classify(value, context, name, label, inBlock, false);
}

Pipeline::Classified Pipeline::classify(const Units& value, const DetectContext& context,
                                        const std::optional<Units>& name, const std::optional<Units>& label,
                                        bool inBlock, bool structureScanned) const {
    return classify(value, context, name, label, inBlock, structureScanned, nullptr);
}

Pipeline::Classified Pipeline::classify(const Units& value, const DetectContext& context,
                                        const std::optional<Units>& name, const std::optional<Units>& label,
                                        bool inBlock, bool structureScanned, Units* owned,
                                        bool nameGivenLater, bool kindOnly) const {
    // The value, taken over or copied: for the finding, once nothing else reads it.
    const auto kept = [&]() { return owned != nullptr ? std::move(*owned) : Units(value); };
    // Whether a scan finds something does not depend on the name or label.
    if (auto hit = structureScanned ? std::nullopt : Structure::scan(value, context, *table_)) {
        std::vector<FindingRef> found = structureFindings(*hit, context, name, label);
        hit->wipe();
        if (!found.empty()) return Classified{std::move(found.front()), true, {}};
    }
    // A single value may hold a private key or a URL with a password inside
    // longer text (a YAML block scalar, a string of source code, a chat
    // message): the finding is that secret alone. Block entries keep their
    // whole value.
    if (!inBlock) {
        if (auto hit = Structure::embeddedHit(value, context, *table_)) {
            std::vector<FindingRef> found = structureFindings(*hit, context, name, label);
            hit->wipe();
            if (!found.empty()) {
                found.front()->inner = true;
                return Classified{std::move(found.front()), true, {}};
            }
        }
    }

    // V is the value itself until a token or a repair replaces it.
    Units replaced;
    const Units* v = &value;
    // The name the finding gets: the value's own, or a token's NAME=.
    std::optional<Units> tokenName;
    bool byToken = false;
    std::vector<NormalizeStep> steps;
    std::vector<Matched> matched = matcher_.candidates(value, context, name, label);

    // The text whose tokens are tried: the label, or a value with blanks in it.
    const Units* source = nullptr;
    if (matched.empty()) {
        if (label) {
            source = &*label;
        } else if (std::any_of(value.begin(), value.end(), [](char16_t u) { return u == u' ' || u == u'\t'; })) {
            source = &value;
        }
    }

    if (source && !source->empty()) {
        const std::optional<Units> scoringLabel = matcherLabel(*source);
        std::optional<Units> scoringForm;
        if (scoringLabel && !scoringLabel->empty()) scoringForm = Matcher::wordForm(*scoringLabel);
        std::optional<std::size_t> bestLength;
        Units bestValue;
        std::optional<Units> bestName;
        std::vector<Matched> best;
        // One scratch buffer holds each token in turn, so trying thousands
        // of tokens allocates (and wipes) once rather than once per token.
        Units token;
        forEachToken(value, [&](std::size_t from, std::size_t to) {
            token.a.assign(value.data() + from, value.data() + to);
            // The token itself, or the two sides of its NAME=value; only
            // the split copies anything.
            const std::ptrdiff_t eq = tokenAssignment(token);
            Units splitValue;
            std::optional<Units> splitName;
            const Units* candidateValue = &token;
            const std::optional<Units>* candidateName = &name;
            if (eq > 0) {
                splitName = token.slice(0, eq);
                splitValue = token.slice(eq + 1);
                candidateValue = &splitValue;
                candidateName = &splitName;
            }
            std::vector<Matched> h =
                matcher_.candidates(*candidateValue, context, *candidateName, scoringLabel, scoringForm);
            if (h.empty()) return;
            const bool better = !bestLength || h.front().confidence > best.front().confidence ||
                                (h.front().confidence == best.front().confidence && token.size() > *bestLength);
            if (!better) return;
            bestLength = token.size();
            bestValue.wipe();
            bestValue = *candidateValue;
            bestName = *candidateName;
            best = std::move(h);
            splitValue.wipe();
        });
        token.wipe();
        if (bestLength) {
            replaced = std::move(bestValue);
            v = &replaced;
            tokenName = nonEmpty(bestName);
            byToken = true;
            matched = std::move(best);
            steps = {NormalizeStep{NormalizeOp::label, std::nullopt, std::nullopt}};
        }
    }

    if (matched.empty() && repairable(value)) {
        std::vector<Normalize::Repair> repairs = Normalize::repairs(value);
        for (Normalize::Repair& repair : repairs) {
            std::vector<Matched> h = matcher_.candidates(repair.text, context, name, label);
            if (h.empty()) continue;
            matched = std::move(h);
            replaced = std::move(repair.text);
            v = &replaced;
            steps = {repair.step};
            break;
        }
        for (Normalize::Repair& repair : repairs) repair.text.wipe();
    }

    static const std::optional<Units> kNoName;
    const std::optional<Units>& n = nameGivenLater ? kNoName : byToken ? tokenName : name;
    if (!matched.empty()) {
        Verdict verdict;
        if (kindOnly) {
            verdict.kind = verdicts_.secretKind(matched);
        } else {
            const std::vector<std::string> absent = matcher_.markersAbsent(*v);
            verdict = verdicts_.secret(*v, matched, absent);
        }
        // Nothing reads the matches after this: their facts and evidence move
        // into the finding.
        KeptFacts facts = std::move(matched.front().facts);
        FindingRef f = v == &value ? makeFinding(n, kept(), std::move(verdict), std::move(matched), std::move(facts))
                                   : makeFinding(n, Units(*v), std::move(verdict), std::move(matched), std::move(facts));
        replaced.wipe();
        return Classified{std::move(f), false, std::move(steps)};
    }

    replaced.wipe();
    const Signal signal = Signals::classify(value, name, label, context);
    if (kindOnly) {
        VerdictKind kind = VerdictKind::unknown;
        switch (signal.kind) {
            case Signal::Kind::random: kind = VerdictKind::random; break;
            case Signal::Kind::notSecret: kind = VerdictKind::notSecret; break;
            case Signal::Kind::uuid: kind = VerdictKind::identifier; break;
            case Signal::Kind::plainValue: kind = inBlock ? VerdictKind::config : VerdictKind::unknown; break;
            case Signal::Kind::none: kind = VerdictKind::unknown; break;
        }
        return Classified{makeFinding(n, kept(), kind), false, {}};
    }
    Verdict verdict;
    switch (signal.kind) {
        case Signal::Kind::random: verdict = randomVerdict(value, signal.encoding, signal.bytes); break;
        case Signal::Kind::notSecret: verdict = Verdicts::notSecret(signal.why, value); break;
        case Signal::Kind::uuid: verdict = identifierVerdict(value); break;
        case Signal::Kind::plainValue:
            if (inBlock) {
                verdict = configVerdict(value);
                break;
            }
            [[fallthrough]];
        case Signal::Kind::none: {
            std::vector<std::string> smallPrint(matcher_.markersAbsent(value).size(), "detect.evidence.markerAbsent");
            if (!verdicts_.cutShort(value).whole) smallPrint.emplace_back("detect.evidence.cutShort");
            smallPrint.emplace_back("detect.evidence.toInbox");
            verdict = unknownVerdict(value, std::move(smallPrint));
            break;
        }
    }
    return Classified{makeFinding(n, kept(), std::move(verdict)), false, {}};
}

// ---- The whole text ----

PipelineResult Pipeline::run(const Units& text, const DetectContext& context) const {
    return run(text, nullptr, context);
}

PipelineResult Pipeline::run(Units&& text, const DetectContext& context) const {
    return run(text, &text, context);
}

PipelineResult Pipeline::run(Units&& text, const DetectContext& context, EntryVerdicts entryVerdicts) const {
    return run(text, &text, context, entryVerdicts);
}

PipelineResult Pipeline::run(Units&& text, const DetectContext& context, EntryVerdicts entryVerdicts,
                             std::size_t keptWholeBytes) const {
    return run(text, &text, context, entryVerdicts, keptWholeBytes);
}

PipelineResult Pipeline::run(const Units& text, Units* owned, const DetectContext& context,
                             EntryVerdicts entryVerdicts, std::size_t keptWholeBytes) const {
    PipelineResult result;
    {
        const bool blank = std::all_of(text.begin(), text.end(), [](char16_t u) { return Units::isWhiteSpace(u); });
        if (blank) {
            result.format = PipelineFormat::empty;
            result.verdict = emptyVerdict();
            return result;
        }
    }
    if (TextChecks::utf8Count(text) > kMaxUTF8Bytes) {
        result.format = PipelineFormat::refused;
        result.verdict = Verdicts::refused("tooLarge", text.size());
        return result;
    }
    if (TextChecks::isBinary(text)) {
        result.format = PipelineFormat::refused;
        result.verdict = Verdicts::refused("binary", text.size());
        return result;
    }

    Normalize::Result normal = owned != nullptr ? Normalize::run(std::move(*owned)) : Normalize::run(text);
    result.steps = std::move(normal.steps);
    result.text = std::move(normal.text);
    const Units& N = result.text;

    // A text too long to split is one value. When the caller keeps no whole
    // value that long, neither a URL (whose value is the whole text) nor
    // the signals are read, and nothing is copied.
    const bool tooLongToKeep = keptWholeBytes != SIZE_MAX && N.size() > kMaxSplitUnits &&
                               TextChecks::utf8Count(N) > keptWholeBytes;
    if (auto hit = Structure::scan(N, context, *table_, !tooLongToKeep)) {
        std::vector<FindingRef> found = structureFindings(*hit, context, std::nullopt, std::nullopt);
        const bool notSecret = hit->notSecret.has_value();
        hit->wipe();
        if (!found.empty()) {
            result.format = notSecret ? PipelineFormat::single : PipelineFormat::structured;
            result.verdict = found.front()->verdict;
            result.findings = std::move(found);
            return result;
        }
    }

    if (N.size() > kMaxSplitUnits) {
        // Too long to split or to match.
        if (tooLongToKeep) {
            result.format = PipelineFormat::refused;
            result.verdict = Verdicts::refused("tooLarge", N.size());
            return result;
        }
        // Otherwise the signals alone decide.
        const Signal signal = Signals::classify(N, std::nullopt, std::nullopt, context);
        Verdict verdict;
        switch (signal.kind) {
            case Signal::Kind::random: verdict = randomVerdict(N, signal.encoding, signal.bytes); break;
            case Signal::Kind::notSecret: verdict = Verdicts::notSecret(signal.why, N); break;
            case Signal::Kind::uuid: verdict = identifierVerdict(N); break;
            case Signal::Kind::plainValue:
            case Signal::Kind::none: verdict = unknownVerdict(N, {"detect.evidence.toInbox"}); break;
        }
        result.format = PipelineFormat::single;
        result.verdict = verdict;
        result.findings = {makeFinding(std::nullopt, Units(N), std::move(verdict))};
        return result;
    }

    Split::Result split = Split::parse(N);
    if (split.format) {
        result.findings.reserve(split.entries.size());
        for (Entry& entry : split.entries) {
            // The finding is this entry's alone, so it takes the entry's
            // value over, and its name is moved in here rather than copied
            // in classify (the entry's name is read no more).
            const bool named = entry.name && !entry.name->empty();
            FindingRef f =
                classify(entry.value, context, entry.name, std::nullopt, true, false, &entry.value, named,
                         entryVerdicts == EntryVerdicts::kindOnly)
                    .finding;
            if (named) f->name = std::move(entry.name);
            f->line = entry.line;
            result.findings.push_back(std::move(f));
        }
        // A block in which no rule recognised anything and nothing looks
        // random, read from a source file or a document with a key block or
        // a URL with a password that no entry holds (the lines of a key
        // written as concatenated literals, a URL inside a call): that
        // secret is what the text is kept for.
        const bool anyKnown = std::any_of(result.findings.begin(), result.findings.end(), [](const FindingRef& f) {
            return !f->candidates.empty() || f->verdict.kind == VerdictKind::random;
        });
        if (!anyKnown) {
            if (auto hit = Structure::embeddedHit(N, context, *table_)) {
                std::vector<FindingRef> found = structureFindings(*hit, context, std::nullopt, std::nullopt);
                hit->wipe();
                if (!found.empty()) {
                    found.front()->inner = true;
                    for (FindingRef& f : result.findings) f->wipe();
                    result.format = PipelineFormat::structured;
                    result.verdict = found.front()->verdict;
                    result.findings = std::move(found);
                    split.wipe();
                    return result;
                }
            }
        }
        result.format = PipelineFormat::block;
        result.verdict = blockVerdict(*split.format, split.lines, result.findings);
        result.blockFormat = split.format;
        split.wipe();
        return result;
    }
    if (split.entries.empty()) {
        result.format = PipelineFormat::empty;
        result.verdict = emptyVerdict();
        return result;
    }

    Entry& e = split.entries.front();
    // The whole text was scanned above and gave no finding; a value equal to
    // it would give none either. The finding takes the entry's value over.
    const bool scanned = e.value == N;
    Classified c = classify(e.value, context, e.name, e.label, false, scanned, &e.value);
    bool naming = false;
    if (!e.name || e.name->empty()) {
        naming = false;
    } else if (split.lines != 1) {
        naming = true;
    } else if (e.via == EntryVia::assignment || e.via == EntryVia::yaml || e.via == EntryVia::json) {
        if (Split::isSecretName(*e.name) || c.structured) {
            naming = true;
        } else if (!c.finding->candidates.empty()) {
            c.structured = false;
            naming = true;
        } else {
            // A name that says nothing and a value no rule knows: read the
            // whole line as one value instead.
            Units line = N.trimmed();
            std::optional<Units> label;
            if (line.contains(u' ')) label = line;
            c = classify(line, context, std::nullopt, label, false);
            line.wipe();
            if (label) label->wipe();
        }
    } else {
        naming = true;
    }
    if (naming) {
        const NormalizeOp op = e.via == EntryVia::exportLine ? NormalizeOp::exportLine : NormalizeOp::assignment;
        result.steps.push_back(NormalizeStep{op, e.name, std::nullopt});
    }
    for (NormalizeStep& s : c.steps) result.steps.push_back(std::move(s));
    result.format = c.structured ? PipelineFormat::structured : PipelineFormat::single;
    result.verdict = c.finding->verdict;
    result.findings = {std::move(c.finding)};
    split.wipe();
    return result;
}

}  // namespace morvane::detect
