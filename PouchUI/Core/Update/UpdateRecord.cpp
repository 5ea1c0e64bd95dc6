// The update record's stored form: one compact JSON object, keys sorted,
// dates as whole-second UTC text, absent optionals left out, and every "/"
// escaped as "\/" the way the record has always been written.

#include "PouchUI/Core/Update/UpdateRecord.h"

#include "model/JSONValue.h"

namespace morvane {
namespace {

// Both languages are written even when one is empty, because optNotes refuses notes that lack
// either.
JSONValue notesJSON(const UpdateRecord::Notes& n) {
    JSONValue o = JSONValue::object();
    o.set("en", n.en);
    o.set("ko", n.ko);
    return o;
}

void setNotes(JSONValue& o, const std::optional<UpdateRecord::Notes>& n) {
    // With no notes the key is left out altogether, which optNotes reads back as none.
    if (n) o.set("notes", notesJSON(*n));
}

// A member that is missing or null reads as absent.
const JSONValue* present(const JSONValue& o, std::string_view key) {
    const JSONValue* m = o.find(key);
    return m == nullptr || m->isNull() ? nullptr : m;
}

// The JSONError thrown here ends in decode's catch, so a single missing or null member rejects the
// whole record. The reference returned points into `o` and must not outlive it.
const JSONValue& required(const JSONValue& o, std::string_view key) {
    const JSONValue* m = present(o, key);
    if (m == nullptr) throw JSONError("missing " + std::string(key));
    return *m;
}

Date date(const JSONValue& v, std::string_view what) {
    auto d = parseIsoDate(v.asString(what));
    if (!d) throw JSONError("bad date " + std::string(what));
    return *d;
}

// Only a missing or null member gives none; text that does not parse as a date throws from date()
// and fails the decode.
std::optional<Date> optDate(const JSONValue& o, std::string_view key) {
    const JSONValue* m = present(o, key);
    if (m == nullptr) return std::nullopt;
    return date(*m, key);
}

std::optional<UpdateRecord::Notes> optNotes(const JSONValue& o) {
    const JSONValue* m = present(o, "notes");
    if (m == nullptr) return std::nullopt;
    // Called for its type check alone; the result is not used.
    m->asObject("notes");
    return UpdateRecord::Notes{required(*m, "en").asString("en"), required(*m, "ko").asString("ko")};
}

}  // namespace

// May throw when isoString cannot write a date; SealedUpdateMemory::save catches that and hands
// the engine nothing. Fractions of a second are not stored, so a decoded date can differ slightly
// from the one encoded.
std::vector<std::uint8_t> UpdateRecord::encode() const {
    JSONValue o = JSONValue::object();
    o.set("v", v);
    // Written even when the map is empty, as {}, because decode requires the member.
    JSONValue seq = JSONValue::object();
    for (const auto& [channel, n] : sequences) seq.set(channel, n);
    o.set("sequences", std::move(seq));
    if (lastCheck) o.set("lastCheck", isoString(*lastCheck));
    if (since) o.set("since", isoString(*since));
    if (ready) {
        JSONValue r = JSONValue::object();
        r.set("version", ready->version);
        setNotes(r, ready->notes);
        o.set("ready", std::move(r));
    }
    if (installing) {
        JSONValue i = JSONValue::object();
        i.set("job", installing->job);
        i.set("version", installing->version);
        i.set("from", installing->from);
        i.set("at", isoString(installing->at));
        setNotes(i, installing->notes);
        o.set("installing", std::move(i));
    }
    if (lastRunVersion) o.set("lastRunVersion", *lastRunVersion);
    if (announce) {
        JSONValue a = JSONValue::object();
        a.set("version", announce->version);
        setNotes(a, announce->notes);
        o.set("announce", std::move(a));
    }
    // Outside strings compact JSON holds no "/", so escaping every one is
    // escaping those inside strings.
    const std::string text = o.write();
    std::vector<std::uint8_t> out;
    // The 16 spare bytes are only a head start for the added backslashes; the vector grows when
    // there are more.
    out.reserve(text.size() + 16);
    for (char c : text) {
        // The text a/b is stored as a\/b, four bytes for three. Since \/ is a standard JSON escape
        // for the slash, decode needs no step to undo it.
        if (c == '/') out.push_back('\\');
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

std::optional<UpdateRecord> UpdateRecord::decode(const std::vector<std::uint8_t>& bytes) {
    try {
        const JSONValue o = JSONValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        o.asObject("record");
        UpdateRecord r;
        // The number is kept but not compared with anything, so encode writes back whatever was
        // read.
        r.v = required(o, "v").asInt64("v");
        r.sequences.clear();
        for (const auto& [channel, n] : required(o, "sequences").asObject("sequences"))
            r.sequences[channel] = n.asInt64("sequences");
        r.lastCheck = optDate(o, "lastCheck");
        r.since = optDate(o, "since");
        if (const JSONValue* m = present(o, "ready")) {
            m->asObject("ready");
            r.ready = Ready{required(*m, "version").asString("version"), optNotes(*m)};
        }
        if (const JSONValue* m = present(o, "installing")) {
            m->asObject("installing");
            // The values follow the field order of Installing. The first three are all strings, so
            // swapping two would still compile and mix up the versions.
            r.installing = Installing{required(*m, "job").asString("job"),
                                      required(*m, "version").asString("version"),
                                      required(*m, "from").asString("from"), date(required(*m, "at"), "at"),
                                      optNotes(*m)};
        }
        if (const JSONValue* m = present(o, "lastRunVersion")) r.lastRunVersion = m->asString("lastRunVersion");
        if (const JSONValue* m = present(o, "announce")) {
            m->asObject("announce");
            r.announce = Announce{required(*m, "version").asString("version"), optNotes(*m)};
        }
        return r;
    } catch (const JSONError&) {
        // No partly filled record gets out: `r` is dropped, and SealedUpdateMemory::load turns the
        // none into an empty record. Exceptions other than JSONError pass through to the caller.
        return std::nullopt;
    }
}

}  // namespace morvane
