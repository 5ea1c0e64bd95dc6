/*
 * Takes a connection URL apart and decides whether it is a secret, and under which rule. parseURL
 * cuts out scheme, user, password and host; urlHit sorts the result by scheme and password,
 * gathers facts, and then looks for a fitting URL rule in the table. Rules that name a fitting
 * host are tried before rules without hosts, and a fixed rule id is the last resort. The cut-out
 * parts hold a password, so urlHit wipes them on every return.
 */
#include "detect/ConnectionURLs.h"

#include <algorithm>
#include <string_view>

#include "detect/Decoders.h"

namespace morvane::detect::Structure {

void ParsedURL::wipe() noexcept {
    scheme.wipe();
    user.wipe();
    password.wipe();
    host.wipe();
}

const std::set<Units>& databaseSchemes() {
    static const std::set<Units> set{u"postgres", u"postgresql", u"mysql", u"mariadb", u"mongodb",
                                     u"mongodb+srv", u"redis", u"rediss", u"amqp", u"amqps",
                                     u"mssql", u"sqlserver", u"clickhouse"};
    return set;
}

const std::set<Units>& webSchemes() {
    static const std::set<Units> set{u"https", u"http", u"ftp", u"sftp", u"smtp", u"smtps"};
    return set;
}

namespace {

// Counts down from the size and looks at i - 1, so the unsigned index does not wrap below zero. An
// empty text gives -1.
std::ptrdiff_t lastIndex(const Units& text, char16_t unit) {
    for (std::size_t i = text.size(); i > 0; --i) {
        if (text[i - 1] == unit) return static_cast<std::ptrdiff_t>(i - 1);
    }
    return -1;
}

// The host equals the rule's host or ends with "." and it.
bool hostFits(const Units& host, const std::string& ruleHost) {
    const Units h = Units::fromString(ruleHost);
    if (host == h) return true;
    // The dot keeps the match on a label boundary: "db.example.com" fits the rule host
    // "example.com", but "myexample.com" does not.
    Units dotted(u".");
    dotted.a.insert(dotted.a.end(), h.begin(), h.end());
    return host.hasSuffix(dotted);
}

// The ref can stand in the host or in the user name. The user name is read last and wins when both
// hold one.
std::optional<Units> supabaseRef(const ParsedURL& url) {
    std::optional<Units> ref;
    const auto pieces = url.host.split(Units(u"."));
    Units domain(u".");
    domain.a.insert(domain.a.end(), kSupabaseDatabaseDomain.begin(), kSupabaseDatabaseDomain.end());
    if (pieces.size() >= 4 && pieces[0] == Units(u"db") && url.host.hasSuffix(domain) &&
        Decoders::isSupabaseRef(pieces[1]))
        ref = pieces[1];
    if (url.user.hasPrefix(std::u16string_view(u"postgres."))) {
        // Nine units is the length of "postgres.", and what follows must be a whole ref.
        Units rest = url.user.slice(9);
        if (Decoders::isSupabaseRef(rest)) ref = std::move(rest);
    }
    return ref;
}

}  // namespace

namespace {

// The host of the URL text whose host part begins at `from`: up to the
// first "/", "?" or "#", without a port, in lower case; an IPv6 literal
// keeps its brackets.
Units hostAt(const Units& text, std::size_t from) {
    std::size_t cut = text.size();
    for (std::size_t i = from; i < text.size(); ++i) {
        const char16_t u = text[i];
        if (u == u'/' || u == u'?' || u == u'#') {
            cut = i;
            break;
        }
    }
    const Units rest = text.slice(static_cast<std::ptrdiff_t>(from), static_cast<std::ptrdiff_t>(cut));
    // An address in brackets has colons of its own, so it ends at "]" and not at a colon. Without
    // the "]" the host is empty.
    if (rest.hasPrefix(std::u16string_view(u"["))) {
        const std::ptrdiff_t close = rest.index(std::u16string_view(u"]"));
        return close < 0 ? Units() : rest.slice(0, close + 1);
    }
    // What follows the last colon is taken as the port: "DB.Example.com:5432" gives
    // "db.example.com".
    const std::ptrdiff_t colon = lastIndex(rest, u':');
    return (colon < 0 ? rest : rest.slice(0, colon)).lowercasedASCII();
}

}  // namespace

std::optional<ParsedURL> parseURL(const Units& text) {
    if (text.contains(u'\n') || text.contains(u' ')) return std::nullopt;
    const std::ptrdiff_t a = text.index(std::u16string_view(u"://"));
    // The scheme must have 1 to 16 units; a text without "://" gives a negative index and ends
    // here too.
    if (a < 1 || a > 16) return std::nullopt;
    ParsedURL url;
    url.scheme = text.slice(0, a).lowercasedASCII();
    const bool schemeOK = std::all_of(url.scheme.begin(), url.scheme.end(), [](char16_t u) {
        return Units::isASCIILetter(u) || Units::isASCIIDigit(u) || u == u'+' || u == u'-' || u == u'.';
    });
    if (!schemeOK) return std::nullopt;
    // The parts are cut out of the text where they stand: a long path or
    // query is never copied.
    const std::ptrdiff_t from = a + 3;
    // The last "@" ends the credentials, and the first ":" parts them, so a password may hold both
    // signs: "u:p:1@2@h" gives user "u", password "p:1@2" and host "h".
    std::ptrdiff_t at = lastIndex(text, u'@');
    if (at < from) at = -1;
    std::ptrdiff_t hostFrom = from;
    if (at >= 0) {
        std::ptrdiff_t colon = -1;
        for (std::ptrdiff_t i = from; i < at; ++i) {
            if (text[static_cast<std::size_t>(i)] == u':') {
                colon = i;
                break;
            }
        }
        // Without a colon everything before the "@" is the user, and the password stays empty,
        // which urlHit treats as no password.
        if (colon < 0) {
            url.user = text.slice(from, at);
        } else {
            url.user = text.slice(from, colon);
            url.password = text.slice(colon + 1, at);
        }
        hostFrom = at + 1;
    }
    url.host = hostAt(text, static_cast<std::size_t>(hostFrom));
    return url;
}

std::optional<StructureHit> urlHit(const Units& text, const RuleTable& table) {
    auto url = parseURL(text);
    if (!url) return std::nullopt;
    struct Wiper {
        ParsedURL& u;
        ~Wiper() { u.wipe(); }
    } wiper{*url};

    const bool database = databaseSchemes().contains(url->scheme);
    Facts facts;
    facts.dbHost = url->host;
    facts.scheme = url->scheme;
    // A database URL without a password gets an explicit answer that it is not a secret, with host
    // and scheme as facts. Other URLs without a password give none in the next line.
    if (database && url->password.empty()) return StructureHit::notSecretHit(NotSecretWhy::dbUrlNoPassword, text, facts);
    if (!database && (!webSchemes().contains(url->scheme) || url->password.empty())) return std::nullopt;

    facts.supabaseRef = supabaseRef(*url);

    std::optional<std::string> ruleId;
    const auto& rules = table.rules();
    const auto& regexes = table.regexes();
    // The first fitting rule in table order wins within this pass. A rule that names hosts must
    // match both the host and the whole text.
    for (std::size_t index : table.urlRules()) {
        const Rule& rule = rules[index];
        if (!rule.context || !rule.context->hosts) continue;
        const auto& hosts = *rule.context->hosts;
        const bool fits = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return hostFits(url->host, h); });
        if (fits && regexes[index].coversWhole(view(text))) {
            ruleId = rule.id;
            break;
        }
    }
    if (!ruleId) {
        for (std::size_t index : table.urlRules()) {
            const Rule& rule = rules[index];
            // An empty host list counts as no hosts. The first pass cannot pick such a rule,
            // because any_of over an empty list is false.
            const bool hostless = !rule.context || !rule.context->hosts || rule.context->hosts->empty();
            if (hostless && regexes[index].coversWhole(view(text))) {
                ruleId = rule.id;
                break;
            }
        }
    }
    if (!ruleId) ruleId = database ? "url.postgres" : "url.credentials";

    StructureHit hit = StructureHit::secret({*ruleId}, text, std::move(facts));
    // Cut from the text itself and not from url->scheme, so the prefix keeps its original case;
    // the 3 takes in "://".
    hit.prefix = text.slice(0, text.index(std::u16string_view(u"://")) + 3);
    return hit;
}

}  // namespace morvane::detect::Structure
