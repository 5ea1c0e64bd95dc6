/*
 * Builds the Detection for one value: the bytes to keep and a proposal with title, kind, category
 * and labels. Apart from the notes, which BlockProposals makes, each result starts in valued(),
 * which counts the length and marks the value known; later steps overwrite what differs.
 * ruleProposal resolves a finding's candidates to rules and turns to fallbackProposal when that
 * gives none. shapeProposal tries the rule-less shapes in a fixed order and returns nothing when
 * none fits, which leaves the value for fallbackProposal. Brand words and host pairs from the
 * shared naming table supply vendors and categories; the methods are const or static, so calls do
 * not depend on each other.
 */
#include "detect/SingleProposals.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <utility>
#include <vector>

#include "detect/FileFacts.h"
#include "detect/Labels.h"
#include "detect/Shapes.h"
#include "detect/TextChecks.h"
#include "model/Limits.h"

namespace morvane::detect {

namespace {

// Uses the root locale, so the result does not change with the user's language; under Turkish
// rules "I" would become a dotless i and miss the brand words.
std::string lowercased(std::string_view text) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

bool hasLineFeed(const Units& value) { return value.contains(u'\n'); }

std::int64_t characters(const SecretBytes& value) { return static_cast<std::int64_t>(value.characterCount()); }

// The name as an env name when it is identifier-shaped.
std::optional<std::string> envNameFrom(const std::optional<Units>& name) {
    if (name && TextChecks::isIdentifier(*name)) return name->toPlainString();
    return std::nullopt;
}

// The length counts characters, not bytes or UTF-16 units. known starts as true, so a path that
// did not recognise the value has to set it back to false itself.
Detection valued(const Units& value) {
    Detection d;
    d.value = value.toSecretBytes();
    d.proposal.length = characters(*d.value);
    d.proposal.known = true;
    return d;
}

std::optional<FileInfo> fileOf(const FileHint* hint) {
    if (hint == nullptr) return std::nullopt;
    return hint->proposal.file;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// Digits only, at most 9 of them (no sign, no spaces).
std::optional<long> decimal(std::string_view text) {
    // Nine digits at most keep the sum within a 32-bit long: 999999999 is below 2147483647, while
    // ten digits could overflow.
    if (text.empty() || text.size() > 9) return std::nullopt;
    long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

}  // namespace

// table_ and naming_ take copies of the pointers and blocks_ takes the moved originals. This works
// because members are initialised in declaration order, with blocks_ last; declared earlier, it
// would leave the other two null.
SingleProposals::SingleProposals(std::shared_ptr<const RuleTable> table,
                                 std::shared_ptr<const VendorTables::Naming> naming)
    : table_(table), naming_(naming), blocks_(std::move(table), std::move(naming)) {}

// ---- Rule-less shapes of the whole text ----

Detection SingleProposals::wifiProposal(const Units& ssid, const Units& password, Language language) const {
    Detection d = valued(password);
    Proposal& p = d.proposal;
    p.title = language == Language::ko ? "Wi-Fi 암호" : "Wi-Fi password";
    p.kind = ItemKind::password;
    p.category = Category::home;
    p.kindLabel = {"Wi-Fi password", "Wi-Fi 암호"};
    p.ruleId = std::string(RuleID::wifi);
    // An empty network name leaves the site unset rather than set to an empty text.
    if (!ssid.empty()) p.site = Proposals::cutTo(ssid.toPlainString(), 120);
    return d;
}

Detection SingleProposals::loginProposal(const Units& user, const Units& password, const std::optional<Units>& site,
                                         Language /*language*/) const {
    Detection d = valued(password);
    Proposal& p = d.proposal;
    p.account = user.toPlainString();
    if (site) p.site = site->toPlainString();
    p.title = site ? siteTitle(*p.site) : std::string();
    p.kind = ItemKind::password;
    p.kindLabel = {"Password", "암호"};
    // The site and the user name are both searched for place words, so either one alone can move
    // the login from accounts to home.
    p.category = PouchShapes::mentionsPlace(std::vector<std::string>{p.site.value_or(""), *p.account})
                     ? Category::home
                     : Category::accounts;
    return d;
}

std::string SingleProposals::siteTitle(std::string_view site) const {
    const auto scheme = site.find("://");
    if (scheme == std::string_view::npos) {
        // Without a scheme the text is used as it stands, up to and including 40 characters. An
        // "@" suggests an account name, which must not become the title.
        if (site.find('@') != std::string_view::npos || Files::characterCount(site) > 40) return {};
        return std::string(site);
    }
    std::string_view host = site.substr(scheme + 3);
    // Path, query and fragment go first, because an "@" or ":" inside them would otherwise be
    // taken for the end of the user info or the start of the port by the searches from the right
    // below.
    host = host.substr(0, host.find_first_of("/?#"));
    // The last "@" ends the user info, so a password that itself holds an "@" is dropped whole and
    // does not reach the title.
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
    std::string h = lowercased(host);
    if (startsWith(h, "www.")) h.erase(0, 4);
    if (auto vendor = vendorForHost(h)) return Proposals::cutTo60(*vendor);
    return Proposals::cutTo60(std::move(h));
}

// Compares without regard to ASCII case and returns the vendor of the first pair that matches, so
// the order of hostVendors decides when a host fits several pairs.
std::optional<std::string> SingleProposals::vendorForHost(std::string_view host) const {
    const auto lowerASCII = [](std::string_view s) {
        std::string out(s);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    };
    const std::string given = lowerASCII(host);
    for (const auto& [pairHost, vendor] : naming_->hostVendors) {
        const std::string h = lowerASCII(pairHost);
        if (given == h) return vendor;
        // A subdomain matches only at a dot. For the pair host "shop.test", "api.shop.test" has 13
        // - 9 - 1 = 3 and a dot at index 3, so it matches; "myshop.test" has a "y" at index 1 and
        // does not. The size test first keeps the subtraction from wrapping.
        if (given.size() > h.size() && given.ends_with(h) && given[given.size() - h.size() - 1] == '.') return vendor;
    }
    return std::nullopt;
}

// Looks for a brand word in the file name first and falls back to the host only when no word of
// the name is known. Words are runs of letters and digits, so "my-acme-codes" is looked up as
// "my", "acme" and "codes", and the first known one wins.
std::optional<std::string> SingleProposals::codesVendor(const std::optional<std::string>& file,
                                                        const std::optional<std::string>& host) const {
    if (file) {
        const icu::UnicodeString name = icu::UnicodeString::fromUTF8(lowercased(Files::cleanName(*file)));
        std::string word;
        // Looks up the collected word and empties it whether or not it is known, so the next word
        // starts fresh. Repeated separators arrive here with an empty word and are ignored.
        const auto flush = [&]() -> std::optional<std::string> {
            if (word.empty()) return std::nullopt;
            const auto it = naming_->brandWords.find(word);
            word.clear();
            if (it != naming_->brandWords.end()) return it->second;
            return std::nullopt;
        };
        for (int32_t i = 0; i < name.length();) {
            // Reads whole code points and steps by their UTF-16 length, so a letter outside the
            // basic plane is not split into two surrogates that would count as separators.
            const UChar32 c = name.char32At(i);
            i += U16_LENGTH(c);
            if (u_isalpha(c) || u_isdigit(c)) {
                icu::UnicodeString(c).toUTF8String(word);
            } else if (auto v = flush()) {
                return v;
            }
        }
        // The last word has no separator after it and would be missed without this call.
        if (auto v = flush()) return v;
    }
    if (host) return vendorForHost(*host);
    return std::nullopt;
}

// Collects the categories of the vendors named by the pieces between underscores. Two brands of
// the same category still agree because the set holds it once; two different categories, or no
// known brand, give none.
std::optional<Category> SingleProposals::categoryForName(const Units& name) const {
    const std::string lower = lowercased(name.toPlainString());
    std::set<Category> found;
    std::size_t start = 0;
    while (start <= lower.size()) {
        // With no further underscore the end becomes the text's size, start moves one past it and
        // the loop stops. A trailing underscore gives one last empty piece, which is skipped.
        const auto end = std::min(lower.find('_', start), lower.size());
        const std::string_view piece(lower.data() + start, end - start);
        if (!piece.empty()) {
            if (const auto it = naming_->brandWords.find(piece); it != naming_->brandWords.end()) {
                if (auto c = Categories::categoryForVendor(it->second)) found.insert(*c);
            }
        }
        start = end + 1;
    }
    if (found.size() == 1) return *found.begin();
    return std::nullopt;
}

// ---- Rule proposals ----

std::optional<std::string> SingleProposals::sshKeyName(std::string_view type) {
    if (type == "ed25519") return "Ed25519";
    if (type == "sk-ed25519") return "Ed25519-SK";
    if (type == "rsa") return "RSA";
    if (startsWith(type, "rsa-")) {
        const auto n = decimal(type.substr(4));
        // The number is printed again from its parsed value, so "rsa-04096" also gives "RSA 4096".
        // "rsa-0" and sizes above 16384 give no name.
        if (n && *n >= 1 && *n <= 16384) return "RSA " + std::to_string(*n);
        return std::nullopt;
    }
    if (startsWith(type, "ecdsa-")) {
        const std::string_view bits = type.substr(6);
        if (bits == "256" || bits == "384" || bits == "521") return "ECDSA " + std::string(bits);
    }
    return std::nullopt;
}

// Extras are gathered first and then appended to both languages in the same order, so the English
// and Korean labels keep matching parts.
LocalizedText SingleProposals::kindLabel(const Rule& rule, std::optional<ModeId> mode, const Facts& facts) {
    LocalizedText label = BlockProposals::ruleLabel(rule, mode);
    std::vector<LocalizedText> extras;
    if (facts.sshKeyType) {
        if (auto name = sshKeyName(*facts.sshKeyType)) extras.emplace_back(*name);
    }
    if (facts.pemLabel) {
        std::string pem = *facts.pemLabel;
        // The suffix is 9 characters long with its leading space, so "RSA (PKCS#8)" shrinks from
        // 12 characters to "RSA" and can match the list below. A label outside that list adds
        // nothing.
        if (pem.ends_with(" (PKCS#8)")) pem.resize(pem.size() - 9);
        static const std::array<std::string_view, 5> known{"EC P-256", "EC", "RSA", "Ed25519", "DSA"};
        if (std::find(known.begin(), known.end(), pem) != known.end()) extras.emplace_back(pem);
    }
    // Facts that do not say whether the key is encrypted count as not encrypted. The excluded rule
    // already stands for an encrypted key, so the extra would only repeat it.
    if (facts.encrypted.value_or(false) && rule.id != "pem.encrypted-private-key") {
        extras.emplace_back("passphrase", "암호 있음");
    }
    for (const auto& e : extras) {
        label.en += " · " + e.en;
        label.ko += " · " + e.ko;
    }
    return label;
}

std::optional<Date> SingleProposals::expiryDate(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const std::string_view t = *text;
    // YYYY-MM-DDTHH:MM:SS, then an optional fraction, then Z or an offset.
    if (t.size() < 20 || t[10] != 'T') return std::nullopt;
    // The first 19 characters are parsed as if they were UTC; the fraction and the zone offset are
    // read by hand below and applied at the end.
    std::string base(t.substr(0, 19));
    base += 'Z';
    const auto whole = parseIsoDate(base);
    if (!whole) return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    // The size check above guarantees that index 19 exists. ".25" adds 2 * 0.1 and 5 * 0.01, and a
    // point without digits is refused.
    if (t[i] == '.') {
        ++i;
        double scale = 0.1;
        const std::size_t digits = i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            fraction += (t[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == digits) return std::nullopt;
    }
    // A fraction may run to the end of the text; a time without a zone is refused rather than
    // taken as UTC or local time.
    if (i >= t.size()) return std::nullopt;
    double offset = 0;
    if (t[i] == 'Z') {
        ++i;
    } else if (t[i] == '+' || t[i] == '-') {
        // Exactly six characters must remain, which also keeps the fixed positions in range.
        // "+09:30" gives 9 * 3600 + 30 * 60 = 34200 seconds.
        if (t.size() - i != 6 || t[i + 3] != ':') return std::nullopt;
        const auto hh = decimal(t.substr(i + 1, 2));
        const auto mm = decimal(t.substr(i + 4, 2));
        if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
        offset = static_cast<double>(*hh * 3600 + *mm * 60) * (t[i] == '+' ? 1 : -1);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != t.size()) return std::nullopt;
    // The offset is subtracted because a zone with "+" is ahead of UTC: 09:30:00+09:30 is midnight
    // UTC.
    return dateFromSeconds(secondsSince1970(*whole) + fraction - offset);
}

// One rule gives a complete proposal. Several rules give choices, with the common fields taken
// from their shared family, or from the first rule when all of them are Apple rules.
Detection SingleProposals::ruleProposal(const Finding& f, PipelineFormat /*format*/, Language language,
                                        const FileHint* hint) const {
    const std::vector<const Rule*> rules = blocks_.rulesOf(f.candidates);
    if (rules.empty()) return fallbackProposal(f, f.value, language, hint);

    Detection d = valued(f.value);
    Proposal& p = d.proposal;
    p.kind = ItemKind::key;
    p.expiresAt = expiryDate(f.facts->expiresAt);
    p.file = fileOf(hint);
    const Rule& first = *rules.front();
    const std::optional<ModeId> mode = f.candidates.front().mode;

    if (rules.size() == 1) {
        p.title = Proposals::cutTo60(Labels::rule(first.label, language, mode));
        p.category = Categories::categoryOfRule(first);
        p.kindLabel = kindLabel(first, mode, *f.facts);
        p.ruleId = first.id;
        // With a single rule its canonical name can stand in for a missing or unsuitable one. The
        // mixed case further down has no such fallback, since it is not settled which rule
        // applies.
        p.envName = envNameFrom(f.name).value_or(first.names.canonical);
        return d;
    }

    std::set<std::string, std::less<>> ids;
    for (const Rule* r : rules) ids.insert(r->id);
    p.choices = BlockProposals::choices(f.candidates, rules, ids, language);
    const bool allApple =
        std::all_of(rules.begin(), rules.end(), [](const Rule* r) { return startsWith(r->id, "apple."); });
    if (!allApple) {
        if (auto family = BlockProposals::sharedFamily(rules)) {
            p.title = Proposals::cutTo60(family->text(language));
            p.kindLabel = *family;
            p.known = true;
        } else {
            // Rules without a common family leave nothing certain to show, so the title stays
            // empty, the label only tells the length and the value counts as unknown.
            p.title.clear();
            p.kindLabel = Labels::keyLength(*p.length);
            p.known = false;
        }
        p.category = Categories::categoryOfRules(rules);
        p.envName = envNameFrom(f.name);
        return d;
    }
    // For Apple rules the first choice supplies the title and the first rule the category, label
    // and id, so the order of the candidates matters here.
    p.title = p.choices.empty() ? std::string() : p.choices.front().title;
    p.kind = hint != nullptr ? ItemKind::file : ItemKind::key;
    p.category = Categories::categoryOfRule(first);
    p.kindLabel = BlockProposals::ruleLabel(first, mode);
    p.ruleId = first.id;
    // A key that came as a file is shown as a file: it carries no character length and no env
    // name.
    if (hint != nullptr) {
        p.length.reset();
    } else {
        p.envName = envNameFrom(f.name).value_or(first.names.canonical);
    }
    return d;
}

// ---- Values without candidates ----

std::optional<Detection> SingleProposals::shapeProposal(const Finding& f, const Units& text,
                                                        const DetectContext& context,
                                                        const std::optional<Source>& source, Language language,
                                                        const FileHint* hint) const {
    const auto make = [&](const Units& value) {
        Detection d = valued(value);
        d.proposal.file = fileOf(hint);
        return d;
    };
    const bool ko = language == Language::ko;

    // This shape and the recovery codes are tested on the whole text, before the line feed check,
    // because they may be spread over several lines. The tests after that check read only the
    // finding's value.
    if (auto key = PouchShapes::appleRecoveryKey(text)) {
        Detection d = make(*key);
        // The recogniser handed back its own Units with the key, so it is wiped here; this must
        // follow make(), which still reads it.
        key->wipe();
        Proposal& p = d.proposal;
        p.title = ko ? "Apple 계정 복구 키" : "Apple Account recovery key";
        p.kind = ItemKind::key;
        p.category = Category::accounts;
        p.kindLabel = {"Apple Account recovery key", "Apple 계정 복구 키"};
        p.ruleId = std::string(RuleID::appleAccountRecoveryKey);
        return d;
    }
    if (auto n = PouchShapes::recoveryCodes(text)) {
        Detection d = make(text);
        Proposal& p = d.proposal;
        const auto vendor = codesVendor(hint != nullptr ? std::optional<std::string>(hint->file) : std::nullopt,
                                        context.sourceHost);
        const LocalizedText title =
            vendor ? Labels::codesTitle(*vendor) : LocalizedText("Recovery codes", "복구 코드");
        p.title = Proposals::cutTo60(title.text(language));
        p.kind = ItemKind::codes;
        p.category = Category::accounts;
        p.kindLabel = {"Recovery codes", "복구 코드"};
        p.ruleId = std::string(RuleID::recoveryCodes);
        p.codes = *n;
        // make() filled in the length of the whole text; for a list of codes their number is kept
        // instead.
        p.length.reset();
        return d;
    }
    if (hasLineFeed(f.value)) return std::nullopt;

    // The name is asked before the shapes, so a value labelled as a password stays a plain
    // password even when it also looks like an app-specific password or a license key.
    if (f.name && PouchShapes::passwordWords().contains(PouchShapes::labelWord(*f.name))) {
        Detection d = make(f.value);
        Proposal& p = d.proposal;
        p.kind = ItemKind::password;
        const std::string app = source && source->app ? *source->app : std::string();
        p.category = PouchShapes::mentionsPlace(std::vector<std::string>{f.name->toPlainString(), app})
                         ? Category::home
                         : Category::accounts;
        p.kindLabel = {"Password", "암호"};
        return d;
    }
    if (PouchShapes::isAppSpecificPassword(f.value)) {
        Detection d = make(f.value);
        Proposal& p = d.proposal;
        p.title = ko ? "앱 암호" : "App-specific password";
        p.kind = ItemKind::password;
        p.category = Category::accounts;
        p.kindLabel = {"App-specific password", "앱 암호"};
        p.ruleId = std::string(RuleID::appSpecificPassword);
        return d;
    }
    if (PouchShapes::isOTPAuthURI(f.value)) {
        Detection d = make(f.value);
        Proposal& p = d.proposal;
        p.title = ko ? "2단계 인증 설정 키" : "Two-factor setup key";
        p.kind = ItemKind::key;
        p.category = Category::accounts;
        p.kindLabel = {"Two-factor setup key", "2단계 인증 설정 키"};
        p.ruleId = std::string(RuleID::otpauth);
        return d;
    }
    if (PouchShapes::isGroupedKey(f.value)) {
        Detection d = make(f.value);
        Proposal& p = d.proposal;
        p.title = ko ? "라이선스 키" : "License key";
        p.kind = ItemKind::key;
        p.category = Category::other;
        p.kindLabel = {"License key", "라이선스 키"};
        p.ruleId = std::string(RuleID::licenseKey);
        p.envName = envNameFrom(f.name);
        return d;
    }
    // Comes last, so typed text becomes a password only when none of the shapes above claimed it.
    if (source && source->how == Source::How::typed) {
        Detection d = make(f.value);
        Proposal& p = d.proposal;
        p.kind = ItemKind::password;
        p.category = Category::accounts;
        p.kindLabel = {"Password", "암호"};
        return d;
    }
    return std::nullopt;
}

// Picks one of four outcomes from the not-secret reason and the line feeds, then builds it. The
// key outcome leaves the second switch and continues below it, where the value can still end as a
// note.
Detection SingleProposals::fallbackProposal(const Finding& f, const Units& text, Language language,
                                            const FileHint* hint) const {
    const std::optional<NotSecretWhy> why = f.verdict.notSecret;
    enum class Step { note, publicPart, digits, key };
    Step step = Step::key;
    // Line feeds are tested before the reason: a text of several lines becomes a note whatever the
    // reason says, unless it is a public key or a certificate.
    if (hasLineFeed(f.value)) {
        step = why && (*why == NotSecretWhy::publicKey || *why == NotSecretWhy::certificate) ? Step::publicPart
                                                                                             : Step::note;
    } else if (why) {
        // There is no default, so a reason added to the enum but not here would keep Step::key and
        // be treated as an unknown key.
        switch (*why) {
            case NotSecretWhy::hash:
            case NotSecretWhy::uuid:
            case NotSecretWhy::modelName:
            case NotSecretWhy::prose:
            case NotSecretWhy::url:
            case NotSecretWhy::email:
            case NotSecretWhy::path:
            case NotSecretWhy::dbUrlNoPassword: step = Step::note; break;
            case NotSecretWhy::publicKey:
            case NotSecretWhy::certificate: step = Step::publicPart; break;
            case NotSecretWhy::number:
                // Four to eight units are taken as a numeric password, so 6 digits give
                // Step::digits, while 3 or 12 are kept as an unknown key.
                step = f.value.size() >= 4 && f.value.size() <= 8 ? Step::digits : Step::key;
                break;
            // Unlike other hashes, a commit hash is not turned into a note.
            case NotSecretWhy::commitHash: step = Step::key; break;
        }
    }

    switch (step) {
        case Step::note: return BlockProposals::blockNote(text);
        case Step::publicPart: {
            const bool certificate = why == NotSecretWhy::certificate;
            Detection d = valued(f.value);
            Proposal& p = d.proposal;
            const LocalizedText label = certificate ? LocalizedText("Certificate", "인증서")
                                                    : LocalizedText("Public key", "공개 키");
            p.title = label.text(language);
            p.kind = ItemKind::key;
            p.category = Category::dev;
            p.kindLabel = label;
            p.file = fileOf(hint);
            return d;
        }
        case Step::digits: {
            Detection d = valued(f.value);
            Proposal& p = d.proposal;
            p.kind = ItemKind::password;
            p.category = PouchShapes::mentionsPlace(std::vector<std::string>{f.name ? f.name->toPlainString() : ""})
                             ? Category::home
                             : Category::accounts;
            p.kindLabel = Labels::digits(static_cast<std::int64_t>(f.value.size()));
            p.known = false;
            return d;
        }
        case Step::key: break;
    }
    if (f.verdict.kind == VerdictKind::identifier) return BlockProposals::blockNote(text);
    Detection d = valued(f.value);
    // The limit applies to bytes, whereas the proposal's length counts characters; a value of
    // exactly the limit is still kept.
    if (static_cast<std::int64_t>(d.value->count()) > Limits::keyBytes) {
        // The detection already holds the value at this point, so it is wiped before the note
        // replaces it.
        d.wipe();
        return BlockProposals::blockNote(text);
    }
    Proposal& p = d.proposal;
    p.kind = ItemKind::key;
    p.kindLabel = Labels::keyLength(*p.length);
    p.known = false;
    // Only an identifier-shaped name supplies title, env name and category. Any other name is
    // ignored and the value is described by its length alone.
    if (f.name && TextChecks::isIdentifier(*f.name)) {
        p.title = Labels::titleFromName(*f.name, naming_->brandWords);
        p.envName = f.name->toPlainString();
        p.category = categoryForName(*f.name).value_or(Category::other);
    } else {
        p.category = Category::other;
    }
    return d;
}

}  // namespace morvane::detect
