/*
 * Turns what the detector found into a Verdict: matched rules, a reason why the value is no
 * secret, or a refusal. Headlines and small print are dotted text keys, not finished wording.
 * secret() is the main path: one match gets its own evidence lines and headline, while several
 * give a cautious verdict with one chip per rule. The rule table is shared and const, so rule
 * positions taken from it stay valid; they are used in matches, in chips and in the list that
 * cutShort walks.
 */
#include "detect/Verdict.h"

#include <algorithm>

#include "detect/TextChecks.h"

namespace morvane::detect {

std::string_view verdictKindName(VerdictKind kind) noexcept {
    switch (kind) {
        case VerdictKind::empty: return "empty";
        case VerdictKind::refused: return "refused";
        case VerdictKind::secret: return "secret";
        case VerdictKind::publicValue: return "public";
        case VerdictKind::identifier: return "identifier";
        case VerdictKind::random: return "random";
        case VerdictKind::config: return "config";
        case VerdictKind::notSecret: return "notSecret";
        case VerdictKind::unknown: return "unknown";
        case VerdictKind::block: return "block";
    }
    // Reached only by a number outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind is left out.
    return "unknown";
}

// The overload GoogleTest looks for when it prints a Verdict. It shows text keys, the length and
// the number of chips, but no units of the examined value.
void PrintTo(const Verdict& v, std::ostream* os) {
    *os << "{" << verdictKindName(v.kind) << ", cls " << v.classification.cls;
    if (v.classification.ruleId) *os << ", rule " << *v.classification.ruleId;
    *os << ", " << confidenceName(v.classification.confidence) << ", " << v.headline << ", [";
    for (std::size_t i = 0; i < v.smallPrint.size(); ++i) *os << (i ? ", " : "") << v.smallPrint[i];
    *os << "], length " << v.length << ", chips " << v.chips.size() << "}";
}

// Ids are resolved to positions once, so cutShort needs no lookup by id. An id this table lacks is
// skipped. The parameter has been moved from, so the body must use table_, which must not be null.
Verdicts::Verdicts(std::shared_ptr<const RuleTable> table) : table_(std::move(table)) {
    static constexpr std::string_view ids[] = {"github.pat.classic", "github.oauth", "github.app.user",
                                               "github.refresh",     "github.app.installation", "npm.token"};
    for (std::string_view id : ids) {
        if (const auto position = table_->position(id)) cutShortRules_.push_back(*position);
    }
}

namespace {

bool sure(Confidence c) { return c == Confidence::likely || c == Confidence::certain; }
bool unsure(Confidence c) { return c == Confidence::unknown || c == Confidence::possible; }

VerdictKind kindOfClass(const std::string& cls) {
    if (cls == "secret") return VerdictKind::secret;
    if (cls == "public") return VerdictKind::publicValue;
    // Any class other than "secret" and "public" ends up here, not just "identifier".
    return VerdictKind::identifier;
}

// A fact that is set but empty counts as absent, so it earns no evidence line.
bool present(const std::optional<std::string>& s) { return s && !s->empty(); }
bool present(const std::optional<Units>& u) { return u && !u->empty(); }

// The class is separate from the kind: an email address gets class "config" and a certificate
// "public", yet both verdicts have kind notSecret.
std::string_view notSecretClass(NotSecretWhy why) {
    switch (why) {
        case NotSecretWhy::modelName:
        case NotSecretWhy::url:
        case NotSecretWhy::email:
        case NotSecretWhy::path:
        case NotSecretWhy::dbUrlNoPassword: return "config";
        case NotSecretWhy::prose: return "unknown";
        case NotSecretWhy::number: return "identifier";
        case NotSecretWhy::publicKey:
        case NotSecretWhy::certificate: return "public";
        case NotSecretWhy::commitHash:
        case NotSecretWhy::hash:
        case NotSecretWhy::uuid: return "identifier";
    }
    return "unknown";
}

}  // namespace

// Only an unsure match is worded as "probably", and there the rule's kind picks the wording; a
// sure match gets the plain label whatever its kind.
std::string Verdicts::headline(const Rule& rule, Confidence confidence) {
    if (sure(confidence)) return "detect.headline.label";
    if (rule.kind == "webhookSecret") return "detect.headline.probablyWebhook";
    if (rule.kind == "token") return "detect.headline.probablyToken";
    return "detect.headline.probably";
}

bool Verdicts::hasEvidence(std::string_view name, const Matched& matched) {
    return std::any_of(matched.evidence.begin(), matched.evidence.end(),
                       [&](const Evidence& e) { return e.caseName() == name; });
}

std::vector<std::string> Verdicts::evidenceLines(const Rule& rule, const Matched& m) {
    std::vector<std::string> lines;
    const Facts& f = *m.facts;
    bool checkPassed = false;
    const auto checksum = std::find_if(m.evidence.begin(), m.evidence.end(),
                                       [](const Evidence& e) { return e.kind == Evidence::Kind::checksum; });
    if (checksum != m.evidence.end()) {
        lines.emplace_back(checksum->ok ? "detect.evidence.checksum" : "detect.evidence.checksumBad");
        // A failed checksum still gets its line but leaves this false, so marker or decoded
        // evidence may be listed after it.
        checkPassed = checksum->ok;
    }
    // At most one branch runs, strongest ground first. A passed checksum makes marker and decoded
    // redundant but does not block the later branches: with a passed checksum, a marker and a
    // structure, the lines are checksum and structure. Format counts only for a sure match.
    if (f.awsAccount) {
        lines.emplace_back("detect.evidence.awsAccount");
        if (f.temporary == true) lines.emplace_back("detect.evidence.temporary");
    } else if (hasEvidence("marker", m) && !checkPassed) {
        lines.emplace_back("detect.evidence.marker");
    } else if (hasEvidence("decoded", m) && !checkPassed) {
        lines.emplace_back("detect.evidence.decoded");
    } else if (hasEvidence("structure", m)) {
        lines.emplace_back("detect.evidence.structure");
    } else if (hasEvidence("format", m) && sure(m.confidence)) {
        lines.emplace_back("detect.evidence.format");
    }
    if (present(f.sshKeyType)) lines.emplace_back("detect.evidence.sshType");
    if (present(f.pemLabel)) lines.emplace_back("detect.evidence.pemLabel");
    if (f.encrypted == true) lines.emplace_back("detect.evidence.encrypted");
    if (present(f.keyId)) lines.emplace_back("detect.evidence.keyId");
    if (present(f.gcpProject)) lines.emplace_back("detect.evidence.gcpProject");
    if (present(f.supabaseRef)) lines.emplace_back("detect.evidence.supabaseRef");
    if (present(f.dbHost) && rule.kind == "connectionUrl") lines.emplace_back("detect.evidence.dbHost");
    if (f.clusters) lines.emplace_back("detect.evidence.kube");
    // The expired flag matters only when an expiry date is present; anything but true reads as
    // "expires".
    if (present(f.expiresAt))
        lines.emplace_back(f.expired == true ? "detect.evidence.expired" : "detect.evidence.expires");
    // Surroundings such as host, name or label are listed only when the match itself is weak. Each
    // piece of evidence adds a line in its own order, so two hosts give the same line twice.
    if (unsure(m.confidence)) {
        for (const Evidence& e : m.evidence) {
            switch (e.kind) {
                case Evidence::Kind::host: lines.emplace_back("detect.evidence.host"); break;
                case Evidence::Kind::name: lines.emplace_back("detect.evidence.name"); break;
                case Evidence::Kind::deps: lines.emplace_back("detect.evidence.deps"); break;
                case Evidence::Kind::pair: lines.emplace_back("detect.evidence.pair"); break;
                case Evidence::Kind::label: lines.emplace_back("detect.evidence.label"); break;
                default: break;
            }
        }
    }
    return lines;
}

std::string Verdicts::shapeHeadline(const Units& value, const std::optional<Units>& prefix) {
    // A prefix the value does not start with is treated as no prefix. An empty prefix passes this
    // test but is sorted out below, so it too gets an unprefixed headline.
    const bool counted = prefix && value.hasPrefix(*prefix);
    Units rest = counted ? value.slice(static_cast<std::ptrdiff_t>(prefix->size())) : value;
    const bool other = rest.empty() || TextChecks::alphabet(rest) == Alphabet::other;
    // rest is a copy of the value or its tail, so it is zeroed as soon as it has been judged. The
    // alphabet must be read before this, or it would be that of zeros.
    rest.wipe();
    if (!counted || prefix->empty()) return other ? "detect.shape.chars" : "detect.shape.plain";
    return other ? "detect.shape.prefixedChars" : "detect.shape.prefixed";
}

// matched must not be empty. Among several matches one secret rule is enough to make the kind
// secret; without one, the first match decides, so the order of matches matters.
VerdictKind Verdicts::secretKind(const std::vector<Matched>& matched) const {
    const auto& rules = table_->rules();
    const Rule& first = rules.at(matched.front().rule);
    if (matched.size() == 1) return kindOfClass(first.cls);
    const bool anySecret =
        std::any_of(matched.begin(), matched.end(), [&](const Matched& m) { return rules.at(m.rule).cls == "secret"; });
    if (anySecret) return VerdictKind::secret;
    return first.cls == "public" ? VerdictKind::publicValue : VerdictKind::identifier;
}

Verdict Verdicts::secret(const Units& value, const std::vector<Matched>& matched,
                         const std::vector<std::string>& markersAbsent) const {
    const auto& rules = table_->rules();
    const Rule& first = rules.at(matched.front().rule);
    Verdict v;
    v.length = value.size();
    if (matched.size() == 1) {
        const Matched& m = matched.front();
        v.smallPrint = evidenceLines(first, m);
        if (unsure(m.confidence)) {
            for (const auto& vendor : markersAbsent) {
                // One line for each other vendor whose marker was missing. With absent markers for
                // Stripe and GitHub and a Stripe rule, only GitHub's adds a line.
                if (vendor != first.vendor) v.smallPrint.emplace_back("detect.evidence.markerAbsent");
            }
        }
        v.kind = secretKind(matched);
        v.classification = Classification{first.cls, first.id, first.vendor, m.mode, m.confidence};
        v.headline = headline(first, m.confidence);
        return v;
    }

    // Families are compared by their English name against the first match's. A first rule without
    // a family rules this out at once, and the && keeps first.family->en from being read in that
    // case.
    const bool oneFamily = first.family.has_value() && std::all_of(matched.begin(), matched.end(), [&](const Matched& m) {
                               const Rule& r = rules.at(m.rule);
                               return r.family && r.family->en == first.family->en;
                           });
    const bool anySecret =
        std::any_of(matched.begin(), matched.end(), [&](const Matched& m) { return rules.at(m.rule).cls == "secret"; });
    // With several candidates there is no single vendor to leave out, so each absent marker adds a
    // line.
    for (std::size_t i = 0; i < markersAbsent.size(); ++i) v.smallPrint.emplace_back("detect.evidence.markerAbsent");
    v.smallPrint.emplace_back("detect.evidence.toInbox");
    v.kind = secretKind(matched);
    // Follows the same choice as secretKind, so class and kind agree; change the two together.
    v.classification.cls = anySecret ? std::string("secret") : first.cls;
    // Several matching rules mean none is settled, so the confidence is possible even if a single
    // match was certain. Rule id and vendor are not filled in; the candidates go into chips.
    v.classification.confidence = Confidence::possible;
    if (oneFamily) {
        v.headline = "detect.headline.label";
    } else {
        // Only the first match's rule supplies the prefix, so the headline describes the value's
        // shape without naming a vendor.
        v.headline = shapeHeadline(value, table_->longestPrefix(matched.front().rule, value));
    }
    // Chips are positions in this table's rules, in match order, and mean nothing with another
    // table.
    for (const Matched& m : matched) v.chips.push_back(m.rule);
    return v;
}

Verdict Verdicts::notSecret(NotSecretWhy why, const Units& value) {
    Verdict v;
    v.kind = VerdictKind::notSecret;
    v.classification.cls = std::string(notSecretClass(why));
    v.classification.confidence = Confidence::likely;
    // The same name ends both keys, so a change to what notSecretWhyName returns changes headline
    // and small print together.
    const std::string reason(notSecretWhyName(why));
    v.headline = "detect.notSecret." + reason;
    v.smallPrint = {"detect.notSecretSentence." + reason};
    v.length = value.size();
    v.notSecret = why;
    return v;
}

Verdict Verdicts::refused(const std::string& reason, std::size_t length) {
    Verdict v;
    v.kind = VerdictKind::refused;
    v.classification.cls = "unknown";
    v.classification.confidence = Confidence::unknown;
    // Any reason other than "tooLarge" is worded as binary, while v.refused keeps the reason
    // exactly as given. The length comes from the caller, since no value is passed in.
    const bool tooLarge = reason == "tooLarge";
    v.headline = tooLarge ? "detect.refused.tooLarge" : "detect.refused.binary";
    v.smallPrint = {tooLarge ? "detect.refusedSentence.tooLarge" : "detect.refusedSentence.binary"};
    v.length = length;
    v.refused = reason;
    return v;
}

// Looks for a value that starts like a known token but is too short for its rule. The first rule
// that fits wins, in the order of the constructor's ids; a rule whose prefix or length does not
// fit passes the turn to the next.
Verdicts::CutShort Verdicts::cutShort(const Units& value) const {
    for (const std::size_t position : cutShortRules_) {
        const auto prefix = table_->longestPrefixUnits(position, value);
        if (!prefix) continue;
        const auto& len = table_->rules()[position].match.len;
        if (!len) continue;
        const auto size = static_cast<std::int64_t>(value.size());
        // Both bounds are exclusive. With a prefix of 4 units and a minimum of 40, sizes 13 to 39
        // count as cut short; 12 is too little beyond the prefix, and 40 already meets the
        // minimum.
        if (size < len->min && size > static_cast<std::int64_t>(*prefix) + 8) return CutShort{len->min, false};
    }
    return CutShort{0, true};
}

}  // namespace morvane::detect
