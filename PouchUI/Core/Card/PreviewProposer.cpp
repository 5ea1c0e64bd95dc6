// The preview proposer's rules. The captured text is decoded into wiping
// UTF-16 units and never into an ordinary string; only names, network names
// and counts leave as plain text. The first text rule that applies decides.

#include "PouchUI/Core/Card/PreviewProposer.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "detect/FileFacts.h"
#include "detect/Units.h"

namespace morvane::PreviewProposer {
namespace {

using detect::Units;

const LocalizedText& keyLabel() {
    static const LocalizedText l("Key", "키");
    return l;
}
const LocalizedText& passwordLabel() {
    static const LocalizedText l("Password", "암호");
    return l;
}
const LocalizedText& noteLabel() {
    static const LocalizedText l("Note", "노트");
    return l;
}
const LocalizedText& fileLabel() {
    static const LocalizedText l("File", "파일");
    return l;
}

struct Prefix {
    std::u16string_view prefix;
    const char* title;
    LocalizedText label;
    Category category;
    const char* envName;
    const char* ruleId;
};

// The published prefixes, tried in this order (a more specific prefix comes
// before any prefix it begins with).
const std::vector<Prefix>& prefixes() {
    static const std::vector<Prefix> table{
        {u"sk-proj-", "OpenAI API key", {"OpenAI project key", "OpenAI 프로젝트 키"}, Category::ai, "OPENAI_API_KEY",
         "openai.project"},
        {u"sk-ant-", "Anthropic API key", {"Anthropic API key", "Anthropic API 키"}, Category::ai, "ANTHROPIC_API_KEY",
         "anthropic.api"},
        {u"sk_live_", "Stripe live secret", {"Stripe live secret key", "Stripe 라이브 비밀 키"}, Category::payments,
         "STRIPE_SECRET_KEY", "stripe.secret.live"},
        {u"sk_test_", "Stripe test secret", {"Stripe test secret key", "Stripe 테스트 비밀 키"}, Category::payments,
         "STRIPE_SECRET_KEY", "stripe.secret.test"},
        {u"whsec_", "Stripe webhook secret", {"Stripe webhook secret", "Stripe 웹훅 시크릿"}, Category::payments,
         "STRIPE_WEBHOOK_SECRET", "stripe.webhook"},
        {u"github_pat_", "GitHub fine-grained token", {"GitHub fine-grained token", "GitHub 세분화된 토큰"},
         Category::dev, "GITHUB_TOKEN", "github.pat.fine"},
        {u"re_", "Resend API key", {"Resend API key", "Resend API 키"}, Category::dev, "RESEND_API_KEY", "resend.api"},
    };
    return table;
}

struct EnvEntry {
    const char* title;
    Category category;
    LocalizedText label;
};

const std::map<std::string, EnvEntry, std::less<>>& envNames() {
    static const std::map<std::string, EnvEntry, std::less<>> table{
        {"OPENAI_API_KEY", {"OpenAI API key", Category::ai, {"OpenAI project key", "OpenAI 프로젝트 키"}}},
        {"ANTHROPIC_API_KEY", {"Anthropic API key", Category::ai, {"Anthropic API key", "Anthropic API 키"}}},
        {"STRIPE_SECRET_KEY",
         {"Stripe live secret", Category::payments, {"Stripe live secret key", "Stripe 라이브 비밀 키"}}},
        {"STRIPE_WEBHOOK_SECRET",
         {"Stripe webhook secret", Category::payments, {"Stripe webhook secret", "Stripe 웹훅 시크릿"}}},
        {"RESEND_API_KEY", {"Resend API key", Category::dev, {"Resend API key", "Resend API 키"}}},
        {"DATABASE_URL", {"Database URL", Category::cloud, {"Database URL", "데이터베이스 URL"}}},
    };
    return table;
}

bool isPlainEnvName(std::string_view name) {
    static const std::unordered_set<std::string_view> plain{"PORT", "NODE_ENV", "HOST", "LOG_LEVEL", "DEBUG"};
    return plain.contains(name);
}

// A proposal with every field the rules do not mention left empty.
Proposal base(std::string title, ItemKind kind, Category category, LocalizedText label) {
    Proposal p;
    p.title = std::move(title);
    p.kind = kind;
    p.category = category;
    p.kindLabel = std::move(label);
    return p;
}

Proposal finished(Proposal p) {
    p.splitByDefault = Proposal::defaultSplitByDefault(p.kind, p.split);
    return p;
}

bool isNewline(char16_t u) { return u == 0x0A || u == 0x0B || u == 0x0C || u == 0x0D || u == 0x85 || u == 0x2028 || u == 0x2029; }
bool isSpaceOrTab(char16_t u) { return u == u' ' || u == u'\t'; }

Units trimSpacesTabs(const Units& u) {
    std::size_t from = 0, to = u.size();
    while (from < to && isSpaceOrTab(u[from])) ++from;
    while (to > from && isSpaceOrTab(u[to - 1])) --to;
    return u.slice(static_cast<std::ptrdiff_t>(from), static_cast<std::ptrdiff_t>(to));
}

std::vector<Units> nonEmptyLines(const Units& text) {
    std::vector<Units> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isNewline(text[i])) {
            if (i > start) lines.push_back(text.slice(static_cast<std::ptrdiff_t>(start), static_cast<std::ptrdiff_t>(i)));
            start = i + 1;
        }
    }
    return lines;
}

// Calls fn on each code point; stops early when fn returns false.
template <class Fn>
bool allCodePoints(const Units& u, Fn fn) {
    std::int32_t i = 0;
    const auto n = static_cast<std::int32_t>(u.size());
    while (i < n) {
        UChar32 c;
        U16_NEXT(u.data(), i, n, c);
        if (!fn(c)) return false;
    }
    return true;
}

bool isNumeric(UChar32 c) {
    const auto t = u_charType(c);
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool isUpper(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_UPPERCASE) != 0; }
bool isLetter(UChar32 c) { return u_isalpha(c) != 0; }

// User-perceived characters, counted over the units in place. Plain ASCII
// without carriage returns has one character per unit; anything else is
// segmented by one iterator made on first use (the card runs on one thread).
std::int64_t characters(const Units& u) {
    if (std::all_of(u.begin(), u.end(), [](char16_t c) { return c < 0x80 && c != u'\r'; }))
        return static_cast<std::int64_t>(u.size());
    static const std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        return U_FAILURE(status) ? nullptr : std::move(it);
    }();
    if (!iterator) return static_cast<std::int64_t>(u.size());
    const icu::UnicodeString alias(false, reinterpret_cast<const UChar*>(u.data()), static_cast<std::int32_t>(u.size()));
    iterator->setText(alias);
    std::int64_t count = 0;
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    iterator->setText(icu::UnicodeString());
    return count;
}

struct Pair {
    std::string name;
    Units value;
};

// The pairs of an env block, in order and with repeats; none when a line is
// bad or fewer than two pairs are found.
std::optional<std::vector<Pair>> envBlock(const Units& text) {
    std::vector<Pair> pairs;
    for (const Units& raw : nonEmptyLines(text)) {
        Units line = trimSpacesTabs(raw);
        if (line.empty() || line[0] == u'#') continue;
        if (line.hasPrefix(u"export ")) line = line.slice(7);
        const std::ptrdiff_t eq = line.index(u"=");
        if (eq < 0) return std::nullopt;
        const Units name = trimSpacesTabs(line.slice(0, eq));
        if (name.empty()) return std::nullopt;
        if (!allCodePoints(name, [](UChar32 c) { return c == u'_' || isUpper(c) || isNumeric(c); })) return std::nullopt;
        Units value = trimSpacesTabs(line.slice(eq + 1));
        if (value.size() > 1 && (value[0] == u'"' || value[0] == u'\'') && value[value.size() - 1] == value[0])
            value = value.slice(1, -1);
        pairs.push_back(Pair{name.toPlainString(), std::move(value)});
    }
    if (pairs.size() < 2) return std::nullopt;
    return pairs;
}

std::string titleOfName(const std::string& name) {
    if (isPlainEnvName(name)) return name;
    std::string out;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('_', start), name.size());
        if (end > start) {
            icu::UnicodeString piece = icu::UnicodeString::fromUTF8(std::string_view(name).substr(start, end - start));
            piece.toLower(icu::Locale::getRoot());
            const UChar32 first = piece.char32At(0);
            piece.replace(0, U16_LENGTH(first), u_toupper(first));
            if (!out.empty()) out += ' ';
            piece.toUTF8String(out);
        }
        start = end + 1;
    }
    return out;
}

SplitRow splitRow(const Pair& pair) {
    SplitRow row;
    row.envName = pair.name;
    row.length = characters(pair.value);
    if (const auto it = envNames().find(pair.name); it != envNames().end()) {
        row.title = it->second.title;
        row.category = it->second.category;
        row.kindLabel = it->second.label;
        row.secret = true;
    } else {
        row.title = titleOfName(pair.name);
        row.category = Category::dev;
        row.kindLabel = keyLabel();
        row.secret = !isPlainEnvName(pair.name);
    }
    return row;
}

bool recoveryCodes(const std::vector<Units>& lines) {
    if (lines.size() < 4 || lines.size() > 24) return false;
    std::set<std::int64_t> lengths;
    for (const Units& raw : lines) {
        const Units line = trimSpacesTabs(raw);
        if (!allCodePoints(line, [](UChar32 c) { return c == u'-' || isLetter(c) || isNumeric(c); })) return false;
        lengths.insert(characters(line));
        if (lengths.size() > 2) return false;
    }
    return true;
}

bool accountRecoveryKey(const Units& text) {
    int pieces = 0;
    for (const Units& piece : text.split(u"-")) {
        if (piece.empty()) continue;
        ++pieces;
        if (characters(piece) != 4) return false;
        if (!allCodePoints(piece, [](UChar32 c) { return isUpper(c) || isNumeric(c); })) return false;
    }
    return pieces == 7;
}

struct NameParts {
    std::string base;
    std::string extension;  // lower case, may be empty
};

NameParts nameParts(const std::string& name) {
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, ""};
    icu::UnicodeString ext = icu::UnicodeString::fromUTF8(std::string_view(name).substr(dot + 1));
    ext.toLower(icu::Locale::getRoot());
    NameParts parts{name.substr(0, dot), ""};
    ext.toUTF8String(parts.extension);
    return parts;
}

bool isImageExtension(std::string_view ext) {
    static const std::unordered_set<std::string_view> images{"png", "jpg", "jpeg", "heic", "heif", "gif",
                                                             "tif", "tiff", "webp", "bmp"};
    return images.contains(ext);
}

Proposal textOf(const Units& whole, const Source& source) {
    const Units trimmed = whole.trimmed();
    if (trimmed.empty()) return finished([] {
            Proposal p = base("", ItemKind::key, Category::other, keyLabel());
            p.refusal = Refusal::empty;
            return p;
        }());
    if (source.how == Source::How::typed) {
        Proposal p = base("", ItemKind::password, Category::accounts, passwordLabel());
        p.length = characters(trimmed);
        return finished(std::move(p));
    }
    const std::vector<Units> lines = nonEmptyLines(trimmed);
    if (const auto pairs = envBlock(trimmed)) {
        const bool note = pairs->size() > 10 || source.how == Source::How::file;
        Proposal p = base(".env block", note ? ItemKind::note : ItemKind::key, Category::dev,
                          LocalizedText(".env block", ".env 블록"));
        p.known = true;
        std::vector<std::string> names;
        for (const Pair& pair : *pairs) {
            p.split.push_back(splitRow(pair));
            names.push_back(pair.name);
        }
        p.names = std::move(names);
        p.lines = static_cast<std::int64_t>(lines.size());
        return finished(std::move(p));
    }
    if (recoveryCodes(lines)) {
        Proposal p = base("Recovery codes", ItemKind::codes, Category::accounts, LocalizedText("Recovery codes", "복구 코드"));
        p.known = true;
        p.codes = static_cast<std::int64_t>(lines.size());
        return finished(std::move(p));
    }
    if (trimmed.hasPrefix(u"WIFI:")) {
        if (const std::ptrdiff_t s = trimmed.index(u"S:"); s >= 0) {
            Proposal p = base("Wi-Fi password", ItemKind::password, Category::home, LocalizedText("Wi-Fi password", "Wi-Fi 암호"));
            p.known = true;
            p.length = characters(trimmed);
            const std::ptrdiff_t end = trimmed.index(u";", s + 2);
            p.site = trimmed.slice(s + 2, end < 0 ? Units::npos : end).toPlainString();
            return finished(std::move(p));
        }
    }
    if (accountRecoveryKey(trimmed)) {
        Proposal p = base("Apple Account recovery key", ItemKind::key, Category::accounts,
                          LocalizedText("Apple Account recovery key", "Apple 계정 복구 키"));
        p.known = true;
        p.length = characters(trimmed);
        p.ruleId = "apple.account-recovery-key";
        return finished(std::move(p));
    }
    if (lines.size() < 2) {
        for (const Prefix& row : prefixes()) {
            if (!trimmed.hasPrefix(Units(row.prefix))) continue;
            Proposal p = base(row.title, ItemKind::key, row.category, row.label);
            p.known = true;
            p.length = characters(trimmed);
            p.envName = row.envName;
            p.ruleId = row.ruleId;
            return finished(std::move(p));
        }
        const std::int64_t length = characters(trimmed);
        Proposal p = length < 16 ? base("", ItemKind::password, Category::other, passwordLabel())
                                 : base("", ItemKind::key, Category::other, keyLabel());
        p.length = length;
        return finished(std::move(p));
    }
    Proposal p = base("", ItemKind::note, Category::other, noteLabel());
    p.lines = static_cast<std::int64_t>(lines.size());
    return finished(std::move(p));
}

}  // namespace

Proposal text(const SecretBytes& value, const Source& source) {
    std::optional<Units> units = Units::fromSecret(value);
    if (!units) {
        Proposal p = base("", ItemKind::key, Category::other, keyLabel());
        p.refusal = Refusal::binary;
        return finished(std::move(p));
    }
    Proposal p = textOf(*units, source);
    units->wipe();
    return p;
}

Proposal file(const FileInfo& info, const SecretBytes& value, const Source& source) {
    const NameParts parts = nameParts(info.name);
    const bool env = info.name == ".env" || info.name.starts_with(".env.") || parts.extension == "env";
    Proposal p;
    if (env) {
        Source asFile = source;
        asFile.how = Source::How::file;
        p = text(value, asFile);
    } else if (info.name.starts_with("AuthKey_") && parts.extension == "p8") {
        p = base("App Store Connect API key", ItemKind::file, Category::dev,
                 LocalizedText("App Store Connect API key", "App Store Connect API 키"));
        p.ruleId = "apple.asc.p8";
        p.known = true;
        p.choices = {
            Choice{"asc", LocalizedText("App Store Connect", "App Store Connect"), "App Store Connect API key", "apple.asc.p8"},
            Choice{"push", LocalizedText("Push notifications", "푸시 알림"), "Push notifications key", "apple.apns.p8"},
        };
    } else if (parts.extension == "p12" || parts.extension == "pfx") {
        p = base(parts.base, ItemKind::file, Category::dev, LocalizedText("Certificate bundle (.p12)", "인증서 묶음(.p12)"));
        p.ruleId = "file.pkcs12";
        p.known = true;
    } else if (parts.extension == "pdf") {
        p = base(parts.base, ItemKind::file, Category::documents, LocalizedText("PDF", "PDF"));
        p.known = true;
    } else if (isImageExtension(parts.extension)) {
        const std::string described = detect::Files::typeFacts(parts.extension).label.en;
        p = base(parts.base, ItemKind::file, Category::documents, LocalizedText(described.empty() ? "Image" : described));
        p.known = true;
    } else {
        p = base(parts.base, ItemKind::file, Category::other, fileLabel());
        p.known = true;
    }
    p.file = info;
    return finished(std::move(p));
}

Proposal facts(const std::string& name, std::int64_t size, bool isFolder, Language) {
    Proposal p = base(nameParts(name).base, ItemKind::file, Category::documents, fileLabel());
    p.file = FileInfo{name, isFolder ? "public.folder" : "public.data", std::max<std::int64_t>(size, 0)};
    if (isFolder) {
        p.refusal = Refusal::folder;
    } else if (size > 10'485'760) {
        p.refusal = Refusal::tooBig;
    } else if (size < 1) {
        p.refusal = Refusal::empty;
    }
    return finished(std::move(p));
}

Proposal recast(const Proposal& proposal, ItemKind kind, Language) {
    if (!proposal.split.empty()) return proposal;
    Proposal p = proposal;
    switch (kind) {
    case ItemKind::key:
        p.kind = ItemKind::key;
        p.kindLabel = keyLabel();
        break;
    case ItemKind::password:
        p.kind = ItemKind::password;
        p.kindLabel = passwordLabel();
        p.envName.reset();
        if (p.category == Category::other) p.category = Category::accounts;
        break;
    case ItemKind::note:
        p.kind = ItemKind::note;
        p.kindLabel = noteLabel();
        p.envName.reset();
        p.lines = p.lines.value_or(1);
        break;
    case ItemKind::codes:
    case ItemKind::file: return proposal;
    }
    return p;
}

std::string uniqueTitle(const std::string& title, const std::set<std::string>& taken) {
    if (title.empty() || !taken.contains(title)) return title;
    for (std::int64_t n = 2;; ++n) {
        std::string candidate = title + " " + std::to_string(n);
        if (!taken.contains(candidate)) return candidate;
    }
}

Proposal fallbackText(const SecretBytes& value, const Source& source) {
    std::optional<Units> units = Units::fromSecret(value);
    if (!units) {
        Proposal p = base("", ItemKind::key, Category::other, keyLabel());
        p.refusal = Refusal::binary;
        return finished(std::move(p));
    }
    const Units trimmed = units->trimmed();
    units->wipe();
    if (trimmed.empty()) {
        Proposal p = base("", ItemKind::key, Category::other, keyLabel());
        p.refusal = Refusal::empty;
        return finished(std::move(p));
    }
    if (value.count() > 262'144) {
        Proposal p = base("", ItemKind::note, Category::other, noteLabel());
        p.refusal = Refusal::tooMuchText;
        return finished(std::move(p));
    }
    std::int64_t lineCount = 1;
    for (char16_t u : trimmed) lineCount += u == u'\n' ? 1 : 0;
    if (lineCount >= 2) {
        Proposal p = base("", ItemKind::note, Category::other, noteLabel());
        p.lines = lineCount;
        return finished(std::move(p));
    }
    const bool typed = source.how == Source::How::typed;
    Proposal p = typed ? base("", ItemKind::password, Category::other, passwordLabel())
                       : base("", ItemKind::key, Category::other, keyLabel());
    p.length = characters(trimmed);
    return finished(std::move(p));
}

Proposal fallbackFile(const std::string& name, std::int64_t size) {
    Proposal p = base(nameParts(name).base, ItemKind::file, Category::other, fileLabel());
    p.file = FileInfo{name, "public.data", size};
    return finished(std::move(p));
}

std::vector<SecretBytes> splitValues(const SecretBytes& value, const Proposal& proposal) {
    std::optional<Units> units = Units::fromSecret(value);
    if (!units) return {};
    std::optional<std::vector<Pair>> pairs = envBlock(units->trimmed());
    units->wipe();
    if (!pairs) return {};
    std::vector<SecretBytes> values;
    values.reserve(proposal.split.size());
    for (std::size_t i = 0; i < proposal.split.size(); ++i)
        values.push_back(i < pairs->size() ? (*pairs)[i].value.toSecretBytes() : SecretBytes());
    for (Pair& pair : *pairs) pair.value.wipe();
    return values;
}

}  // namespace morvane::PreviewProposer
