/*
 * Recognises three kinds of whole credential documents and turns each into a structure hit, or
 * none. The three entry points are independent and keep no state between calls. Each starts from
 * the plain text: the JSON one runs a cheap text test before parsing, the CSV one cuts only two
 * lines into fields, and the YAML one reads line by line without a YAML parser. Copies of the CSV
 * lines and of the data row are wiped on the way out.
 */
#include "detect/ConfigDocuments.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "detect/DetectJSON.h"

namespace morvane::detect::Structure {

namespace {

void wipeAll(std::vector<Units>& units) {
    for (auto& u : units) u.wipe();
}

// Gives the position of the first field equal to the name. The match is exact, so the caller
// lowers the case of the header first.
std::optional<std::size_t> column(const std::vector<Units>& fields, const Units& name) {
    const auto it = std::find(fields.begin(), fields.end(), name);
    if (it == fields.end()) return std::nullopt;
    return static_cast<std::size_t>(it - fields.begin());
}

// Whether the text holds the lower-case ASCII needle, letters compared
// without case.
bool containsIgnoringCase(std::u16string_view text, std::u16string_view needle) {
    // Only the text is lowered, so a needle with a capital letter would not match it.
    const auto lower = [](char16_t u) { return u >= u'A' && u <= u'Z' ? static_cast<char16_t>(u + 32) : u; };
    if (needle.empty()) return true;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && lower(text[i + k]) == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

std::optional<StructureHit> serviceAccountHit(const Units& text) {
    // Both tests are far cheaper than parsing and turn away most texts. The brace must be the very
    // first unit; leading white space means no hit.
    if (!text.hasPrefix(std::u16string_view(u"{")) || !text.contains(std::u16string_view(u"service_account"))) return std::nullopt;
    const auto doc = JSONValue::parse(text);
    if (!doc || !doc->isObject()) return std::nullopt;
    const JSONValue* type = (*doc)["type"];
    // The word may stand anywhere in the text, so the parsed "type" member has to equal it
    // exactly.
    if (!type || !type->string() || !(*type->string() == Units(u"service_account"))) return std::nullopt;
    const JSONValue* key = (*doc)["private_key"];
    const JSONValue* email = (*doc)["client_email"];
    if (!key || !key->isString() || !email || !email->isString()) return std::nullopt;
    Facts facts;
    // A project id longer than 64 units is left out of the facts, but the hit still stands.
    if (const JSONValue* project = (*doc)["project_id"]; project && project->string() && project->string()->size() <= 64)
        facts.gcpProject = *project->string();
    if (email->string()->contains(Units(u"firebase-adminsdk"))) facts.firebase = true;
    return StructureHit::secret({"google.service-account"}, text, std::move(facts));
}

// Reads the line in one pass with a quoted flag, so a comma inside quotes is data. For example,
// a,"b ""c"", d",e gives three fields: a, then b "c", d, then e. An unclosed quote takes in the
// rest of the line.
std::vector<Units> csvFields(const Units& line) {
    std::vector<Units> fields;
    Units current;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char16_t c = line[i];
        if (quoted) {
            if (c == u'"') {
                // A doubled quote stands for one quote, and the extra step of i keeps its second
                // half from closing the field.
                if (i + 1 < line.size() && line[i + 1] == u'"') {
                    current.a.push_back(u'"');
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                current.a.push_back(c);
            }
        } else if (c == u',') {
            fields.push_back(current.trimmed());
            current.wipe();
            current = Units();
        } else if (c == u'"') {
            quoted = true;
        } else {
            current.a.push_back(c);
        }
    }
    // The last field has no comma after it and is added here, so an empty line gives one empty
    // field, not none.
    fields.push_back(current.trimmed());
    current.wipe();
    return fields;
}

std::optional<StructureHit> awsCredentialsHit(const Units& text) {
    // Only the first two lines that are not blank are read, so only they
    // are copied.
    std::array<std::pair<std::size_t, std::size_t>, 2> lines{};  // [start, end) of each
    std::size_t found = 0;
    // Each turn moves start past one line feed. At the end of the text end equals its size, so
    // start becomes size + 1 and the loop stops.
    for (std::size_t start = 0; start <= text.size() && found < 2;) {
        const std::ptrdiff_t feed = text.index(std::u16string_view(u"\n"), static_cast<std::ptrdiff_t>(start));
        const std::size_t end = feed < 0 ? text.size() : static_cast<std::size_t>(feed);
        bool blank = true;
        for (std::size_t i = start; i < end && blank; ++i) blank = Units::isWhiteSpace(text[i]);
        // The test on found in the loop condition keeps this index within the two entries.
        if (!blank) lines[found++] = {start, end};
        start = end + 1;
    }
    if (found < 2) return std::nullopt;
    // A header without both column names is not worth cutting into fields.
    const std::u16string_view headerLine(text.data() + lines[0].first, lines[0].second - lines[0].first);
    if (!containsIgnoringCase(headerLine, u"access key id") || !containsIgnoringCase(headerLine, u"secret access key"))
        return std::nullopt;
    std::vector<Units> kept;
    for (const auto& [start, end] : lines) kept.emplace_back(text.data() + start, text.data() + end);
    // Wipes the vector on every way out of the function. Each guard is declared after the vector
    // it refers to, so it runs while that vector still exists.
    struct Guard {
        std::vector<Units>& v;
        ~Guard() { wipeAll(v); }
    } keptGuard{kept};

    const std::vector<Units> header = csvFields(kept[0].lowercasedASCII());
    const auto idColumn = column(header, Units(u"access key id"));
    const auto secretColumn = column(header, Units(u"secret access key"));
    if (!idColumn || !secretColumn) return std::nullopt;

    std::vector<Units> row = csvFields(kept[1]);
    Guard rowGuard{row};
    // The data row may have fewer fields than the header, so both positions are checked before
    // use.
    if (*idColumn >= row.size() || *secretColumn >= row.size()) return std::nullopt;
    const Units& id = row[*idColumn];
    const Units& secret = row[*secretColumn];
    if (id.size() != 20 || secret.size() != 40) return std::nullopt;
    // A quote inside a field (`AKIA"..."`) is dropped by the field reader:
    // such a pair is not written out whole in the text, so it is no pair.
    if (text.index(id) < 0 || text.index(secret) < 0) return std::nullopt;
    // The hit takes its values while row is still whole; rowGuard wipes the row only after the
    // return value is made.
    StructureHit hit = StructureHit::secret({"aws.credentials-csv"}, id);
    hit.pairSecret = secret;
    return hit;
}

std::optional<StructureHit> kubeconfigHit(const Units& text) {
    // A cluster entry may open with "- cluster:" or with "- name:". The style says which of the
    // two lines is counted, so that one entry is not counted twice.
    enum class Style { undecided, entries, names };
    const std::vector<Units> lines = text.split(Units(u"\n"));
    std::optional<Units> section;
    bool kind = false;
    bool clustersLine = false;
    std::int64_t clusters = 0;
    std::int64_t users = 0;
    Style style = Style::undecided;
    const Units clusterItem(u"- cluster:");
    const Units nameItem(u"- name:");

    for (const Units& line : lines) {
        const Units r = line.trimmingTrailing();
        const Units t = line.trimmed();
        // r keeps its indentation, so only a line starting with a letter in the first column and
        // ending in ":" opens a section: "users:" gives "users". Indented lines such as "
        // cluster:" leave the section as it is.
        if (!r.empty() && Units::isASCIILetter(r[0]) && r.hasSuffix(std::u16string_view(u":"))) section = t.slice(0, -1);
        if (t == Units(u"kind: Config") || t == Units(u"kind: \"Config\"")) kind = true;
        if (t == Units(u"clusters:")) clustersLine = true;
        if (section && *section == Units(u"clusters")) {
            if (t.hasPrefix(clusterItem)) {
                ++clusters;
            } else if (t.hasPrefix(nameItem)) {
                if (style == Style::undecided) {
                    // Decided once, at the first "- name:" line in the clusters section, by
                    // looking through the whole text. If "- cluster:" occurs at all, the name
                    // lines add nothing to the count.
                    const bool anyEntry = std::any_of(lines.begin(), lines.end(),
                                                      [&](const Units& l) { return l.trimmed().hasPrefix(clusterItem); });
                    style = anyEntry ? Style::entries : Style::names;
                }
                if (style == Style::names) ++clusters;
            }
        }
        if (section && *section == Units(u"users") && t.hasPrefix(nameItem)) ++users;
    }
    // Both marks are required, but the counts are not: a configuration with zero clusters or users
    // is still a hit.
    if (!kind || !clustersLine) return std::nullopt;
    Facts facts;
    facts.clusters = clusters;
    facts.users = users;
    return StructureHit::secret({"kube.config"}, text, std::move(facts));
}

}  // namespace morvane::detect::Structure
