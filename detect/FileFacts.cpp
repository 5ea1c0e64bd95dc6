/*
 * Turns a file's name or path into what a proposal shows and files it under: a cleaned name, a
 * title, an extension, the parent folder, and a type identifier with label and category. Names
 * first go through one cleaning step, so title, extension and environment-file test agree on the
 * same text. The extension then drives the type lookups, which compare exactly and so expect the
 * lower case that fileExtension returns. Lengths are counted in grapheme clusters, using a break
 * iterator that each thread keeps for itself.
 */
#include "detect/FileFacts.h"

#include <map>
#include <memory>
#include <vector>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace morvane::detect::Files {

namespace {

// Malformed UTF-8 does not fail here: ICU puts U+FFFD in its place.
icu::UnicodeString fromUTF8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())));
}

std::string toUTF8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Offsets (in UTF-16 units) of the first `count` grapheme boundaries after 0.
// Building a break iterator loads its rules, so each thread keeps one and
// points it at the text in hand. Callers never nest.
icu::BreakIterator* graphemes(const icu::UnicodeString& text) {
    thread_local const std::unique_ptr<icu::BreakIterator> it = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    // Null when ICU could not build the iterator; callers then fall back to counting code points.
    if (!it) return nullptr;
    // The iterator refers to the caller's string rather than owning a copy, so that string must
    // stay alive and unchanged while boundaries are read.
    it->setText(text);
    return it.get();
}

// In plain ASCII every unit is a cluster of its own, except CR LF.
bool isPlainASCII(const icu::UnicodeString& text) {
    const char16_t* p = text.getBuffer();
    for (std::int32_t i = 0; i < text.length(); ++i)
        if (p[i] >= 0x80) return false;
    return true;
}

// Plain ASCII, the usual case for names, is counted without the iterator. "a\r\nb" has four units
// and one CR LF pair, so it counts as 3.
std::size_t graphemeCount(const icu::UnicodeString& text) {
    if (isPlainASCII(text)) {
        std::size_t n = static_cast<std::size_t>(text.length());
        for (std::int32_t i = 0; i + 1 < text.length(); ++i)
            if (text.charAt(i) == u'\r' && text.charAt(i + 1) == u'\n') --n;
        return n;
    }
    auto* it = graphemes(text);
    if (!it) return static_cast<std::size_t>(text.countChar32());
    std::size_t n = 0;
    for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE; p = it->next()) ++n;
    return n;
}

// The first `limit` grapheme clusters.
icu::UnicodeString prefixCharacters(const icu::UnicodeString& text, std::size_t limit) {
    // `end` moves only to boundaries already counted, so a cut never splits a cluster. A limit of
    // 0 gives an empty string, and a text shorter than the limit comes back whole.
    auto* it = graphemes(text);
    if (!it) return icu::UnicodeString(text, 0, text.moveIndex32(0, static_cast<std::int32_t>(limit)));
    std::size_t n = 0;
    std::int32_t end = 0;
    for (std::int32_t p = it->next(); p != icu::BreakIterator::DONE && n < limit; p = it->next()) {
        end = p;
        ++n;
    }
    return icu::UnicodeString(text, 0, end);
}

// Spaces and tabs: the horizontal white space of Unicode (Zs and TAB).
icu::UnicodeString trimSpaces(const icu::UnicodeString& text) {
    std::int32_t start = 0;
    std::int32_t end = text.length();
    while (start < end) {
        const UChar32 c = text.char32At(start);
        if (!u_isblank(c)) break;
        start += U16_LENGTH(c);
    }
    while (end > start) {
        // char32At gives the whole code point even when the index falls on its second surrogate,
        // so stepping back by U16_LENGTH stays aligned.
        const UChar32 c = text.char32At(end - 1);
        if (!u_isblank(c)) break;
        end -= U16_LENGTH(c);
    }
    return icu::UnicodeString(text, start, end - start);
}

// Bidirectional marks, embeddings, overrides and isolates could make a name display in another
// order than it is stored; the rest are control characters, tab and line breaks included.
bool dropped(UChar32 c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) ||
           c == 0x061C || c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F);
}

// Empty pieces are skipped, so "/a//b/" gives "a" and "b". The views point into `path` and must
// not outlive it.
std::vector<std::string_view> pathPieces(std::string_view path) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        if (end > start) pieces.push_back(path.substr(start, end - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return pieces;
}

// Keeps the last path piece, drops invisible controls, turns separators into dashes, trims, and
// cuts to 120 clusters. For example, "/tmp/a:b.txt" becomes "a-b.txt".
icu::UnicodeString cleaned(std::string_view nameOrPath) {
    const auto pieces = pathPieces(nameOrPath);
    // An input that is empty or only slashes has no pieces and is used as it stands, so "/" ends
    // up as "-".
    const std::string_view last = pieces.empty() ? nameOrPath : pieces.back();
    const icu::UnicodeString in = fromUTF8(last);
    icu::UnicodeString out;
    for (std::int32_t i = 0; i < in.length();) {
        const UChar32 c = in.char32At(i);
        i += U16_LENGTH(c);
        if (dropped(c)) continue;
        out.append(c == u'/' || c == u':' ? UChar32(u'-') : c);
    }
    return prefixCharacters(trimSpaces(out), 120);
}

// The root locale keeps the result the same under every user setting; Turkish rules, for instance,
// would map "I" to a dotless i and break the comparisons with fixed names.
icu::UnicodeString lower(icu::UnicodeString s) { return s.toLower(icu::Locale::getRoot()); }
icu::UnicodeString upper(icu::UnicodeString s) { return s.toUpper(icu::Locale::getRoot()); }

// Declared types, as the platform's type system names them.
const std::map<std::string, std::string, std::less<>>& declaredTypes() {
    // Keys are lower case without the dot. The transparent std::less<> lets a string_view be
    // looked up without building a string.
    static const std::map<std::string, std::string, std::less<>> table{
        {"png", "public.png"},
        {"jpg", "public.jpeg"},
        {"jpeg", "public.jpeg"},
        {"heic", "public.heic"},
        {"heif", "public.heif"},
        {"gif", "com.compuserve.gif"},
        {"tif", "public.tiff"},
        {"tiff", "public.tiff"},
        {"webp", "org.webmproject.webp"},
        {"bmp", "com.microsoft.bmp"},
        {"pdf", "com.adobe.pdf"},
        {"p12", "com.rsa.pkcs-12"},
        {"pfx", "com.rsa.pkcs-12"},
        {"cer", "public.x509-certificate"},
        {"crt", "public.x509-certificate"},
        {"der", "public.x509-certificate"},
        {"mobileprovision", "com.apple.mobileprovision"},
        {"provisionprofile", "com.apple.provisionprofile"},
        {"mobileconfig", "com.apple.mobileconfig"},
        {"zip", "public.zip-archive"},
        {"gz", "org.gnu.gnu-zip-archive"},
        {"tgz", "org.gnu.gnu-zip-tar-archive"},
        {"tar", "public.tar-archive"},
        {"bz2", "public.bzip2-archive"},
        {"7z", "org.7-zip.7-zip-archive"},
        {"rar", "com.rarlab.rar-archive"},
        {"dmg", "com.apple.disk-image-udif"},
        {"txt", "public.plain-text"},
        {"text", "public.plain-text"},
        {"md", "net.daringfireball.markdown"},
        {"rtf", "public.rtf"},
        {"html", "public.html"},
        {"htm", "public.html"},
        {"xml", "public.xml"},
        {"json", "public.json"},
        {"csv", "public.comma-separated-values-text"},
        {"yaml", "public.yaml"},
        {"yml", "public.yaml"},
        {"sh", "public.shell-script"},
        {"py", "public.python-script"},
    };
    return table;
}

}  // namespace

std::size_t characterCount(std::string_view text) { return graphemeCount(fromUTF8(text)); }

std::string prefixCharacters(std::string_view text, std::size_t limit) {
    return toUTF8(prefixCharacters(fromUTF8(text), limit));
}

std::string trimSpaces(std::string_view text) { return toUTF8(trimSpaces(fromUTF8(text))); }

std::string cleanName(std::string_view nameOrPath) { return toUTF8(cleaned(nameOrPath)); }

bool isEnvFileName(std::string_view name) {
    const icu::UnicodeString l = lower(cleaned(name));
    // Matches ".env", ".env.local" and "prod.env" in either case, but not "env" or ".environment".
    return l == u".env" || l.startsWith(u".env.") || l.endsWith(u".env");
}

std::optional<std::string> fileExtension(std::string_view name) {
    const icu::UnicodeString c = cleaned(name);
    const std::int32_t dot = c.lastIndexOf(u'.');
    // A dot in first place marks a hidden file, not an extension, so ".env" has none. "a.tar.gz"
    // yields "gz", and "name." yields an empty string rather than nullopt.
    if (dot <= 0) return std::nullopt;
    const icu::UnicodeString ext(c, dot + 1);
    // So long a tail is taken as part of the name rather than as an extension.
    if (graphemeCount(ext) > 16) return std::nullopt;
    return toUTF8(lower(ext));
}

std::string title(std::string_view fileName) {
    const icu::UnicodeString c = cleaned(fileName);
    const std::int32_t dot = c.lastIndexOf(u'.');
    // Only the last extension goes: "report.final.pdf" becomes "report.final", while ".env" keeps
    // its full name because its dot stands first.
    icu::UnicodeString t = dot > 0 ? trimSpaces(icu::UnicodeString(c, 0, dot)) : c;
    // Trimmed again because the cut at 60 clusters may fall just after a space.
    if (graphemeCount(t) > 60) t = trimSpaces(prefixCharacters(t, 60));
    return toUTF8(t);
}

std::optional<std::string> parentFolderName(std::string_view path) {
    const auto pieces = pathPieces(path);
    // A bare file name has no folder in front of it. "/srv/app/.env" gives "app".
    if (pieces.size() < 2) return std::nullopt;
    std::string folder = cleanName(pieces[pieces.size() - 2]);
    // Cleaning can leave nothing of a folder named with blanks alone, and relative steps such as
    // "../key.pem" name no real folder.
    if (folder.empty() || folder == "." || folder == "..") return std::nullopt;
    return folder;
}

std::string typeIdentifier(std::string_view extension) {
    // "p8" has no entry in the table either, so it is reported as generic data like other unlisted
    // extensions.
    if (extension.empty() || extension == "p8") return std::string(kPublicData);
    const auto& table = declaredTypes();
    const auto it = table.find(extension);
    return it == table.end() ? std::string(kPublicData) : it->second;
}

// Starts from a plain document and lets the first matching branch set the label, moving
// certificates, profiles and VPN files to the dev category. The identifier comes from the table on
// its own, so "csv" has a declared type there yet takes the generic label "CSV file".
TypeFacts typeFacts(std::string_view extension) {
    TypeFacts f;
    f.uti = typeIdentifier(extension);
    f.kind = ItemKind::file;
    f.category = Category::documents;
    auto is = [&](std::initializer_list<std::string_view> options) {
        for (auto o : options) {
            if (extension == o) return true;
        }
        return false;
    };
    // Images are looked up first, and the format name found there is built into both languages'
    // labels.
    const auto& images = imageNames();
    if (const auto it = images.find(extension); it != images.end()) {
        f.label = LocalizedText(it->second + " image", it->second + " 이미지");
    } else if (is({"pdf"})) {
        f.label = LocalizedText("PDF document", "PDF 문서");
    } else if (is({"p12", "pfx"})) {
        f.label = LocalizedText("Certificate bundle (.p12)", "인증서 번들(.p12)");
        f.category = Category::dev;
        // Of these branches only this one sets a rule id; the others leave the field at its
        // default.
        f.ruleId = std::string(RuleID::pkcs12);
    } else if (is({"mobileprovision", "provisionprofile"})) {
        f.label = LocalizedText("Provisioning profile", "프로비저닝 프로파일");
        f.category = Category::dev;
    } else if (is({"ovpn", "mobileconfig"})) {
        f.label = LocalizedText("VPN configuration", "VPN 구성");
        f.category = Category::dev;
    } else if (is({"cer", "crt", "der"})) {
        f.label = LocalizedText("Certificate", "인증서");
        f.category = Category::dev;
    } else if (is({"zip", "gz", "tgz", "7z", "rar", "dmg"})) {
        f.label = LocalizedText("Archive", "압축 파일");
    } else if (is({"txt", "md", "rtf"})) {
        f.label = LocalizedText("Text file", "텍스트 파일");
    } else if (extension.empty()) {
        f.label = LocalizedText("File", "파일");
    } else {
        // Unlisted extensions are shown in capitals, so "docx" reads "DOCX file".
        const std::string shout = toUTF8(upper(fromUTF8(extension)));
        f.label = LocalizedText(shout + " file", shout + " 파일");
    }
    return f;
}

}  // namespace morvane::detect::Files
