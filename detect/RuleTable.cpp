/*
 * Turns a JSON rule document into a finished, indexed table, and answers lookups on it by rule id
 * and by the prefixes that begin a value. Small decoders walk the parsed JSON and carry the path
 * of the current key, so the first wrong place ends the load with an exception. The indexes are
 * then built from the decoded rules in a fixed order, because the later ones read the earlier
 * ones. A rule's position in rules_ is the key they share: the patterns, prefixes, keywords and
 * names are parallel lists, and the prefix index stores the same positions. The rest finds the
 * resource file on disk and feeds its bytes to the same decoding path.
 */
#include "detect/RuleTable.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>

#include "detect/Codecs.h"
#include "detect/Decoders.h"
#include "detect/DetectJSON.h"

namespace morvane::detect {

namespace {

constexpr std::string_view kBundleName = "MorvanePouch_PouchDetect.bundle";
// LoadError::missing() spells this name out again in its message, so a change here has to be made
// there too.
constexpr std::string_view kResourceFile = "rules.json";

// ---------------------------------------------------------------------------
// Decoding the document: a JSON value walked with the path of every key, so
// an error names the place that is wrong.

using Kind = RuleTable::DecodeError::Kind;

// Being noreturn lets the helpers below dereference a value straight after their type check, with
// no else branch.
[[noreturn]] void fail(Kind kind, const std::string& path, const std::string& description) {
    throw RuleTable::DecodeError(kind, path, description);
}

// At the root the path is empty and no dot is added, so a top-level key reads "schema" and a
// nested one "rules[3].match".
std::string join(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexed(const std::string& path, std::size_t i) { return path + "[" + std::to_string(i) + "]"; }

// A member of an object: nullptr when missing or null.
const JSONValue* member(const JSONObject& object, std::string_view key) {
    const JSONValue* v = object[key];
    // Null and missing are the same for an optional key; required() tells them apart and reports
    // each with its own kind.
    if (!v || v->isNull()) return nullptr;
    return v;
}

// The reference points into the JSON value passed in, so the parsed document must outlive its use.
// In fromJSON the document is a local that lives until the table is returned.
const JSONObject& asObject(const JSONValue& v, const std::string& path) {
    if (!v.isObject()) fail(Kind::typeMismatch, path, "expected an object");
    return *v.object();
}

std::string asString(const JSONValue& v, const std::string& path) {
    if (!v.isString()) fail(Kind::typeMismatch, path, "expected a string");
    return v.string()->toPlainString();
}

bool asBool(const JSONValue& v, const std::string& path) {
    if (!v.isBool()) fail(Kind::typeMismatch, path, "expected a boolean");
    return *v.boolean();
}

// A number of the wrong size or with a fraction is dataCorrupted, while a value that is no number
// is typeMismatch. For example 3.0 reads as 3, but 3.5 and 1e300 are refused. The range check has
// to come before the cast, since casting a double that does not fit is undefined.
std::int64_t asInteger(const JSONValue& v, const std::string& path) {
    if (!v.isNumber()) fail(Kind::typeMismatch, path, "expected an integer");
    const double d = *v.number();
    // Integers up to 2^53 are exact in a double; a fraction does not fit.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9007199254740992.0)
        fail(Kind::dataCorrupted, path, "number does not fit an integer");
    return static_cast<std::int64_t>(d);
}

// One element of the wrong type refuses the whole list, and the error names that element, as in
// "rules[2].context.hosts[1]".
std::vector<std::string> asStrings(const JSONValue& v, const std::string& path) {
    if (!v.isArray()) fail(Kind::typeMismatch, path, "expected an array of strings");
    std::vector<std::string> out;
    const auto& items = *v.array();
    out.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(asString(items[i], indexed(path, i)));
    return out;
}

// Returns a reference into the object. The path handed to fail() already includes the key, so
// callers pass the path of the enclosing object.
const JSONValue& required(const JSONObject& object, std::string_view key, const std::string& path) {
    const JSONValue* v = object[key];
    if (!v) fail(Kind::keyNotFound, join(path, key), "required key missing");
    if (v->isNull()) fail(Kind::valueNotFound, join(path, key), "required key is null");
    return *v;
}

std::string requiredString(const JSONObject& o, std::string_view key, const std::string& path) {
    return asString(required(o, key, path), join(path, key));
}

// Optional covers absence and null only: a key that is present with another type still fails the
// load.
std::optional<std::string> optionalString(const JSONObject& o, std::string_view key, const std::string& path) {
    const JSONValue* v = member(o, key);
    if (!v) return std::nullopt;
    return asString(*v, join(path, key));
}

std::optional<bool> optionalBool(const JSONObject& o, std::string_view key, const std::string& path) {
    const JSONValue* v = member(o, key);
    if (!v) return std::nullopt;
    return asBool(*v, join(path, key));
}

std::optional<std::vector<std::string>> optionalStrings(const JSONObject& o, std::string_view key,
                                                        const std::string& path) {
    const JSONValue* v = member(o, key);
    if (!v) return std::nullopt;
    return asStrings(*v, join(path, key));
}

// Both languages are required, so a text with just one of them fails with keyNotFound at the
// other's path.
LocalizedText decodeText(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    return LocalizedText(requiredString(o, "en", path), requiredString(o, "ko", path));
}

// A missing prefix key leaves the list empty, which later puts a token rule on the long tail
// instead of in the prefix index. The pattern is taken as plain text here; whether it compiles is
// found out in fromJSON.
Rule::Match decodeMatch(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Match m;
    if (const JSONValue* p = member(o, "prefix")) {
        // One string reads as a one-element list.
        if (p->isString())
            m.prefix.push_back(p->string()->toPlainString());
        else if (p->isArray())
            m.prefix = asStrings(*p, join(path, "prefix"));
        else
            fail(Kind::typeMismatch, join(path, "prefix"), "expected a string or an array of strings");
    }
    m.regex = requiredString(o, "regex", path);
    // The len object may be left out, but once it is there both bounds are required.
    if (const JSONValue* len = member(o, "len")) {
        const std::string lenPath = join(path, "len");
        const JSONObject& lo = asObject(*len, lenPath);
        Rule::Match::Len l;
        l.min = asInteger(required(lo, "min", lenPath), join(lenPath, "min"));
        l.max = asInteger(required(lo, "max", lenPath), join(lenPath, "max"));
        m.len = l;
    }
    // Kept as an optional so that an absent key stays distinct from a written true; the reader of
    // the field applies the default.
    m.keywordGated = optionalBool(o, "keywordGated", path);
    return m;
}

// The strings are stored as written. Only the decoder name is checked afterwards, by fromJSON once
// all rules are decoded.
Rule::Verify decodeVerify(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Verify r;
    r.checksum = optionalString(o, "checksum", path);
    r.checksumSoft = optionalBool(o, "checksumSoft", path);
    r.marker = optionalString(o, "marker", path);
    r.decoder = optionalString(o, "decoder", path);
    return r;
}

Rule::Mode decodeMode(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Mode r;
    r.live = optionalString(o, "live", path);
    r.test = optionalString(o, "test", path);
    r.sandbox = optionalString(o, "sandbox", path);
    return r;
}

Rule::Context decodeContext(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Context r;
    r.hosts = optionalStrings(o, "hosts", path);
    r.keywords = optionalStrings(o, "keywords", path);
    r.deps = optionalStrings(o, "deps", path);
    r.apps = optionalStrings(o, "apps", path);
    return r;
}

// The list under "with" is required once the object exists; an absent "wins" stays distinct from
// an empty list.
Rule::Collides decodeCollides(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Collides r;
    r.with = asStrings(required(o, "with", path), join(path, "with"));
    r.wins = optionalStrings(o, "wins", path);
    return r;
}

Rule::Names decodeNames(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule::Names r;
    r.canonical = requiredString(o, "canonical", path);
    r.aliases = optionalStrings(o, "aliases", path);
    r.sdkReads = optionalStrings(o, "sdkReads", path);
    return r;
}

Rule::Pair decodePair(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    // The values fill the struct by position, so this order must follow the member order in
    // Rule::Pair. Braces also evaluate left to right, so a missing role is reported before a
    // missing with.
    return Rule::Pair{requiredString(o, "role", path), requiredString(o, "with", path)};
}

Rule::Lifecycle decodeLifecycle(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    return Rule::Lifecycle{requiredString(o, "status", path), optionalString(o, "verb", path)};
}

// Keys are read in the order below, so a rule with several mistakes reports the first one in this
// order, not in document order. Keys that are not read here are ignored without an error.
Rule decodeRule(const JSONValue& v, const std::string& path) {
    const JSONObject& o = asObject(v, path);
    Rule r;
    r.id = requiredString(o, "id", path);
    r.vendor = requiredString(o, "vendor", path);
    r.product = optionalString(o, "product", path);
    r.label = decodeText(required(o, "label", path), join(path, "label"));
    r.kind = requiredString(o, "kind", path);
    r.cls = requiredString(o, "class", path);
    r.match = decodeMatch(required(o, "match", path), join(path, "match"));
    if (const JSONValue* x = member(o, "verify")) r.verify = decodeVerify(*x, join(path, "verify"));
    if (const JSONValue* x = member(o, "mode")) r.mode = decodeMode(*x, join(path, "mode"));
    if (const JSONValue* x = member(o, "context")) r.context = decodeContext(*x, join(path, "context"));
    if (const JSONValue* x = member(o, "collides")) r.collides = decodeCollides(*x, join(path, "collides"));
    if (const JSONValue* x = member(o, "ceiling")) {
        const std::string word = asString(*x, join(path, "ceiling"));
        const auto c = confidenceFromName(word);
        // The word must be one of the four confidence names exactly, in lower case. A misspelt
        // ceiling stops the load instead of being taken for no ceiling.
        if (!c) fail(Kind::dataCorrupted, join(path, "ceiling"), "confidence");
        r.ceiling = c;
    }
    r.names = decodeNames(required(o, "names", path), join(path, "names"));
    if (const JSONValue* x = member(o, "pair")) r.pair = decodePair(*x, join(path, "pair"));
    if (const JSONValue* x = member(o, "lifecycle")) r.lifecycle = decodeLifecycle(*x, join(path, "lifecycle"));
    if (const JSONValue* x = member(o, "family")) r.family = decodeText(*x, join(path, "family"));
    r.via = optionalString(o, "via", path);
    return r;
}

// ---------------------------------------------------------------------------

// The platform's default (root locale) lower-casing of a text.
Units lowercased(const std::string& text) {
    // The root locale keeps the result the same on every machine; under a Turkish locale, "I"
    // would become a dotless i and keywords would differ. Lower-casing can change the number of
    // units, so the length is read after it.
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(text);
    s.toLower(icu::Locale::getRoot());
    return Units(std::u16string_view(s.getBuffer(), static_cast<std::size_t>(s.length())));
}

// "$" at the end anchors only at the very end of the value ("\z"); an
// escaped dollar ("\$") stays a literal.
std::u16string anchoredPattern(const std::string& regex) {
    Units units = Units::fromString(regex);
    std::u16string p(units.begin(), units.end());
    const bool endsInDollar = !p.empty() && p.back() == u'$';
    const bool escaped = p.size() >= 2 && p[p.size() - 2] == u'\\';
    // In ICU a final "$" also matches just before a line break that ends the text, so "ab$" would
    // be found in "ab" followed by a newline. Rewritten as "ab\z" it is not. A pattern ending in
    // "\$" is left as it is, and so is a "$" anywhere but at the end.
    if (endsInDollar && !escaped) {
        p.pop_back();
        p += u"\\z";
    }
    return p;
}

bool beginsWith(const Units& value, const Units& prefix) {
    // The size test must come first, because std::equal reads as many units from the value as the
    // prefix has. An empty prefix begins every value.
    return value.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), value.begin());
}

// Reads the link that Linux keeps to the running program. Where it cannot be read, the error code
// is set and the caller goes on without this folder.
std::optional<std::filesystem::path> executableFolder() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe.parent_path();
}

std::optional<std::filesystem::path> resourceIn(const std::filesystem::path& folder) {
    const std::filesystem::path bundle = folder / std::string(kBundleName);
    std::error_code ec;
    if (!std::filesystem::is_directory(bundle, ec)) return std::nullopt;
    // The "Resources" subfolder is tried first, so it wins when the bundle holds both files. The
    // error-code overloads turn an unreadable path into "not found" instead of an exception.
    for (const auto& candidate : {bundle / "Resources" / std::string(kResourceFile), bundle / std::string(kResourceFile)}) {
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view confidenceName(Confidence c) noexcept {
    switch (c) {
        case Confidence::unknown: return "unknown";
        case Confidence::possible: return "possible";
        case Confidence::likely: return "likely";
        case Confidence::certain: return "certain";
    }
    // Reached only by a value outside the enumeration, for instance one cast from a number; it
    // reads as the lowest level.
    return "unknown";
}

std::optional<Confidence> confidenceFromName(std::string_view name) noexcept {
    // Searches through confidenceName, so each spelling is written in one place. A level added to
    // the enumeration must also be added to this list, or its name will not be recognised.
    for (Confidence c : {Confidence::unknown, Confidence::possible, Confidence::likely, Confidence::certain})
        if (confidenceName(c) == name) return c;
    return std::nullopt;
}

std::string_view modeName(ModeId m) noexcept {
    switch (m) {
        case ModeId::live: return "live";
        case ModeId::test: return "test";
        case ModeId::sandbox: return "sandbox";
    }
    return "live";
}

std::optional<ModeId> modeFromName(std::string_view name) noexcept {
    for (ModeId m : kAllModes)
        if (modeName(m) == name) return m;
    return std::nullopt;
}

// Returns a reference to the member itself, which is valid as long as this Mode is. An empty
// optional means the rule gives no marker for that mode.
const std::optional<std::string>& Rule::Mode::marker(ModeId m) const noexcept {
    switch (m) {
        case ModeId::live: return live;
        case ModeId::test: return test;
        case ModeId::sandbox: return sandbox;
    }
    return live;
}

RuleTable::LoadError RuleTable::LoadError::badSchema(std::int64_t schema) {
    return LoadError(Kind::badSchema, schema, {}, "rule table: unsupported schema " + std::to_string(schema));
}

RuleTable::LoadError RuleTable::LoadError::unknownDecoder(std::int64_t schema, std::string ruleId,
                                                          const std::string& decoder) {
    // The message is built before ruleId is moved into the error; in a single expression the move
    // could empty the id first.
    std::string message = "rule table: rule \"" + ruleId + "\" names the unknown decoder \"" + decoder + "\"";
    return LoadError(Kind::badSchema, schema, std::move(ruleId), std::move(message));
}

RuleTable::LoadError RuleTable::LoadError::badRegex(std::string ruleId) {
    std::string message = "rule table: the pattern of rule \"" + ruleId + "\" does not compile";
    return LoadError(Kind::badRegex, 0, std::move(ruleId), std::move(message));
}

RuleTable::LoadError RuleTable::LoadError::missing() {
    return LoadError(Kind::missing, 0, {}, "rule table: resource rules.json not found");
}

// The base class is initialised before the members, so the message is composed while path and
// description still hold their text; the moves come after. A full message reads "rule table:
// rules[3].match.len.min: expected an integer", and an empty path drops its part and the colon.
RuleTable::DecodeError::DecodeError(Kind kind, std::string path, std::string description)
    : std::runtime_error("rule table: " + (path.empty() ? std::string() : path + ": ") + description),
      kind_(kind),
      path_(std::move(path)),
      description_(std::move(description)) {}

RuleTable RuleTable::fromJSON(std::string_view bytes) {
    return fromJSON(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Everything is built in a local table, so any exception leaves the caller with no half-filled
// one.
RuleTable RuleTable::fromJSON(std::span<const std::uint8_t> bytes) {
    const auto text = Codecs::utf8Units(bytes);
    if (!text) fail(Kind::notJSON, "", "not UTF-8 text");
    const auto document = JSONValue::parse(*text);
    if (!document) fail(Kind::notJSON, "", "not JSON");
    const JSONObject& root = asObject(*document, "");

    // Another schema is refused before its rules are looked at.
    const std::int64_t schema = asInteger(required(root, "schema", ""), "schema");
    // The table does not store the number: schema() returns a constant 1, which is true only
    // because of this check.
    if (schema != 1) throw LoadError::badSchema(schema);

    const JSONValue& rulesValue = required(root, "rules", "");
    if (!rulesValue.isArray()) fail(Kind::typeMismatch, "rules", "expected an array of rule objects");

    RuleTable t;
    const auto& items = *rulesValue.array();
    t.rules_.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) t.rules_.push_back(decodeRule(items[i], indexed("rules", i)));

    // A decoder name that no decoder has could never verify anything.
    for (const Rule& r : t.rules_) {
        // This runs before any pattern is compiled, so a document with both an unknown decoder and
        // a bad pattern reports the decoder.
        if (r.verify && r.verify->decoder && !Decoders::lookup(*r.verify->decoder))
            throw LoadError::unknownDecoder(schema, r.id, *r.verify->decoder);
    }

    const std::size_t n = t.rules_.size();
    // Assignment lets a later duplicate id replace the earlier one: if rules 2 and 5 share an id,
    // lookup by id gives 5. Rule 2 still stays in rules_ and in the indexes by position.
    for (std::size_t i = 0; i < n; ++i) t.byId_[t.rules_[i].id] = i;

    t.regexes_.reserve(n);
    for (const Rule& r : t.rules_) {
        auto compiled = RuleRegex::compile(anchoredPattern(r.match.regex));
        if (!compiled) throw LoadError::badRegex(r.id);
        t.regexes_.push_back(std::move(*compiled));
    }

    t.prefixUnits_.reserve(n);
    for (const Rule& r : t.rules_) {
        // A rule without prefixes still gets an empty list, so that position i here remains rule
        // i.
        std::vector<Units> units;
        units.reserve(r.match.prefix.size());
        for (const auto& p : r.match.prefix) units.push_back(Units::fromString(p));
        t.prefixUnits_.push_back(std::move(units));
    }

    // A prefix waiting to be sorted: rule and index say where its units are in prefixUnits_, and
    // ordinal is its place in table order.
    struct Entry {
        std::size_t length;
        std::size_t ordinal;
        std::size_t rule;
        std::size_t index;
    };
    std::vector<Entry> entries;
    for (std::size_t i = 0; i < n; ++i) {
        // Rules found by other means than matching single values stay out of the prefix index,
        // though their prefixes remain in prefixUnits_.
        if (!t.rules_[i].matchesTokens()) continue;
        for (std::size_t k = 0; k < t.prefixUnits_[i].size(); ++k)
            entries.push_back({t.prefixUnits_[i][k].size(), entries.size(), i, k});
    }
    // std::sort does not keep equal elements in order, so the ordinal breaks ties. With "ab" in
    // rule 0, "abcd" in rule 1 and "xy" in rule 2, the result is "abcd", "ab", "xy".
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.length != b.length) return a.length > b.length;
        return a.ordinal < b.ordinal;
    });
    t.prefixed_.reserve(entries.size());
    for (const Entry& e : entries) t.prefixed_.emplace_back(t.prefixUnits_[e.rule][e.index], e.rule);
    // Positions in prefixed_ by first unit: those of two units or more by
    // their second unit, and the shorter ones (an empty prefix under every
    // first unit), each in prefixed_ order.
    std::array<std::map<char16_t, std::vector<std::size_t>>, 128> longerByFirst;
    std::array<std::vector<std::size_t>, 128> shorterByFirst;
    // Prefixes starting outside ASCII go in neither array; forEachPrefixHit finds them by walking
    // prefixed_ whenever the value's first unit is 128 or more.
    for (std::size_t i = 0; i < t.prefixed_.size(); ++i) {
        const Units& prefix = t.prefixed_[i].first;
        if (prefix.empty()) {
            for (auto& shorter : shorterByFirst) shorter.push_back(i);
        } else if (prefix[0] < 128) {
            if (prefix.size() >= 2) {
                longerByFirst[prefix[0]][prefix[1]].push_back(i);
            } else {
                shorterByFirst[prefix[0]].push_back(i);
            }
        }
    }
    // Appends one list to prefixLists_ and returns its bounds. Putting run before shorter keeps
    // prefixed_ order, because that order is by falling length and the run holds the prefixes of
    // two units or more. For "abcd", "ab" and "a", the list for values starting "ab" takes
    // positions 0, 1, 2 and the shorter list under "a" takes just 2.
    const auto addList = [&](const std::vector<std::size_t>& run, const std::vector<std::size_t>& shorter) {
        PrefixList list;
        list.begin = static_cast<std::uint32_t>(t.prefixLists_.size());
        for (const auto* part : {&run, &shorter}) {
            for (std::size_t position : *part) {
                const auto& [prefix, rule] = t.prefixed_[position];
                // The entry keeps a bare pointer into prefixed_, so that vector must be complete
                // before this point and must not change afterwards. Moving the table is fine,
                // since a moved vector hands over its storage and the elements stay where they
                // are.
                t.prefixLists_.push_back({prefix.data(), static_cast<std::uint32_t>(prefix.size()),
                                          static_cast<std::uint32_t>(rule), kNoEntry});
            }
        }
        list.end = static_cast<std::uint32_t>(t.prefixLists_.size());
        // The last assignment wins, so previous is the nearest earlier entry of the same rule, and
        // following it visits all of them. It is a place in prefixLists_, not an offset in the
        // list: with rules 4, 7, 4 at places 10 to 12, entry 12 points to 10.
        for (std::uint32_t i = list.begin; i < list.end; ++i)
            for (std::uint32_t j = list.begin; j < i; ++j)
                if (t.prefixLists_[j].rule == t.prefixLists_[i].rule) t.prefixLists_[i].previous = j;
        return list;
    };
    for (std::size_t first = 0; first < 128; ++first) {
        FirstIndex& index = t.prefixedByFirst_[first];
        // The map is walked in rising key order, which leaves seconds sorted; forEachPrefixHit
        // searches it by halves and relies on that. seconds and runs grow together, so a place in
        // one is a place in the other.
        for (const auto& [second, run] : longerByFirst[first]) {
            index.seconds.push_back(second);
            index.runs.push_back(addList(run, shorterByFirst[first]));
            if (index.runOf.empty()) index.runOf.assign(128, 0);
            // Stores the place plus one, because 0 means no run. ASCII second units come first in
            // the walk, so the number is at most 128 and fits the narrow type.
            if (second < 128) index.runOf[second] = static_cast<std::uint16_t>(index.runs.size());
        }
        // Made for every ASCII first unit, even when it comes out empty, because it is the list a
        // lookup starts from before it looks for a better run.
        index.shorter = addList({}, shorterByFirst[first]);
    }

    // The two tests are independent, so a rule can land in both lists or in neither. A connection
    // URL rule is listed whatever its via says.
    for (std::size_t i = 0; i < n; ++i) {
        const Rule& r = t.rules_[i];
        if (r.matchesTokens() && r.match.prefix.empty()) t.longTail_.push_back(i);
        if (r.kind == "connectionUrl") t.urlRules_.push_back(i);
    }

    t.keywords_.reserve(n);
    t.nameUnits_.reserve(n);
    for (const Rule& r : t.rules_) {
        // Rules without context or keywords add an empty list, which keeps positions equal to
        // those in rules_.
        std::vector<Units> keywords;
        if (r.context && r.context->keywords)
            for (const auto& k : *r.context->keywords) keywords.push_back(lowercased(k));
        t.keywords_.push_back(std::move(keywords));

        // The canonical name is put first, so every rule's list has at least one entry, followed
        // by the aliases and then the names under sdkReads.
        std::vector<Units> names{Units::fromString(r.names.canonical)};
        for (const auto* list : {&r.names.aliases, &r.names.sdkReads})
            if (*list)
                for (const auto& name : **list) names.push_back(Units::fromString(name));
        t.nameUnits_.push_back(std::move(names));
    }
    return t;
}

std::optional<std::filesystem::path> RuleTable::resourceURL() {
    std::vector<std::filesystem::path> folders;
    // An empty variable counts as unset. A set one only goes to the front of the search: if its
    // folder holds no bundle, the other folders are still tried.
    if (const char* env = std::getenv("PACKAGE_RESOURCE_BUNDLE_PATH"); env && *env) folders.emplace_back(env);
    const auto exeFolder = executableFolder();
    if (exeFolder) folders.push_back(*exeFolder);
#ifdef MORVANE_DETECT_INSTALLED_DIR
    folders.emplace_back(MORVANE_DETECT_INSTALLED_DIR);
#endif
#if defined(MORVANE_DEV_BUILD) && defined(MORVANE_DETECT_BUILD_BUNDLE)
    // Development builds also find the bundle the build tree holds, so tests
    // and programs run from any build folder.
    folders.push_back(std::filesystem::path(MORVANE_DETECT_BUILD_BUNDLE).parent_path());
#endif
    for (const auto& folder : folders)
        if (auto found = resourceIn(folder)) return found;
    // The loose file beside the program is the last resort, after no folder yielded a bundle, so a
    // bundle is preferred over it wherever that bundle lies.
    if (exeFolder) {
        std::error_code ec;
        const auto beside = *exeFolder / std::string(kResourceFile);
        if (std::filesystem::is_regular_file(beside, ec)) return beside;
    }
    return std::nullopt;
}

RuleTable RuleTable::load(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot read the rule table", file,
                                                std::make_error_code(std::errc::io_error));
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::filesystem::filesystem_error("cannot read the rule table", file,
                                                std::make_error_code(std::errc::io_error));
    return fromJSON(bytes);
}

// Nothing is cached: each call searches the disk, reads the file and builds all indexes again, so
// a caller should hold on to the result.
RuleTable RuleTable::bundled() {
    const auto url = resourceURL();
    if (!url) throw LoadError::missing();
    return load(*url);
}

// The pointer goes into rules_ and is valid only while the table lives; an unknown id gives
// nullptr.
const Rule* RuleTable::rule(std::string_view id) const noexcept {
    const auto p = position(id);
    return p ? &rules_[*p] : nullptr;
}

std::optional<std::size_t> RuleTable::position(std::string_view id) const noexcept {
    // The map compares with std::less<>, so the view is looked up directly without building a
    // std::string.
    const auto it = byId_.find(id);
    if (it == byId_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::size_t> RuleTable::prefixCandidates(const Units& value) const {
    std::vector<std::size_t> out;
    forEachPrefixCandidate(value, [&](std::size_t rule) { out.push_back(rule); });
    return out;
}

// With prefixes "ab" and "abcd", the value "abcde" gives 4 and "abx" gives 2. A matching empty
// prefix gives 0, which is not the same as no result. A rule position out of range throws
// std::out_of_range.
std::optional<std::size_t> RuleTable::longestPrefixUnits(std::size_t rule, const Units& value) const {
    std::optional<std::size_t> best;
    for (const Units& p : prefixUnits_.at(rule)) {
        if (!beginsWith(value, p)) continue;
        if (!best || p.size() > *best) best = p.size();
    }
    return best;
}

std::optional<Units> RuleTable::longestPrefix(std::size_t rule, const Units& value) const {
    std::optional<Units> best;
    for (const Units& p : prefixUnits_.at(rule)) {
        if (!beginsWith(value, p)) continue;
        // The strict comparison keeps the first of equally long prefixes, as in
        // longestPrefixUnits; the two must choose alike, since one is described as the length of
        // the other.
        if (!best || p.size() > best->size()) best = p;
    }
    return best;
}

// Lists each vendor once, in the order of first appearance in the table. The search is linear over
// the names found so far, which keeps that order without a second container.
std::vector<std::string> RuleTable::vendors() const {
    std::vector<std::string> out;
    for (const Rule& r : rules_)
        if (std::find(out.begin(), out.end(), r.vendor) == out.end()) out.push_back(r.vendor);
    return out;
}

// Follows table order and keeps duplicate ids, so the list is as long as count() and may be longer
// than byId().
std::vector<std::string> RuleTable::ruleIds() const {
    std::vector<std::string> out;
    out.reserve(rules_.size());
    for (const Rule& r : rules_) out.push_back(r.id);
    return out;
}

}  // namespace morvane::detect
