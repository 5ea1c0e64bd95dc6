/*
 * Converts the updater's requests, jobs and results to JSON and back. A request carries its
 * arguments as raw JSON, so a job or result inside them is converted separately by its own pair of
 * methods here. Required keys go through the plain reads, and optional ones leave their field
 * empty when missing.
 */
#include "model/UpdaterLink.h"

#include "model/JSONCodec.h"

namespace morvane {

JSONValue UpdaterRequest::toJSON() const {
    JSONValue::Object o;
    o["args"] = args;
    o["id"] = JSONValue(id);
    o["op"] = enumToJSON(op);
    o["v"] = JSONValue(v);
    return JSONValue(std::move(o));
}

UpdaterRequest UpdaterRequest::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "UpdaterRequest");
    UpdaterRequest q;
    q.v = r.integer("v");
    q.id = r.integer("id");
    q.op = readEnum<UpdaterOp>(r, "op");
    // The arguments are looked up in the raw object so that a JSON null still counts as present;
    // only a missing key throws.
    const auto it = r.object().find("args");
    if (it == r.object().end()) throw JSONError("UpdaterRequest: missing key args");
    q.args = it->second;
    return q;
}

JSONValue UpdaterJob::toJSON() const {
    JSONObjectWriter w;
    // An absent channel writes no key, which reads back as no channel.
    if (channel) w.set("channel", enumToJSON(*channel));
    w.set("id", id);
    w.set("kind", enumToJSON(kind));
    w.setOptional("version", version);
    return std::move(w).build();
}

UpdaterJob UpdaterJob::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "UpdaterJob");
    UpdaterJob j;
    j.id = r.string("id");
    j.kind = readEnum<Kind>(r, "kind");
    j.channel = readOptionalEnum<UpdateChannel>(r, "channel");
    j.version = r.optString("version");
    return j;
}

JSONValue UpdaterResult::toJSON() const {
    JSONObjectWriter w;
    w.setOptional("httpStatus", httpStatus);
    if (manifest) w.setBytes("manifest", *manifest);
    if (refusal) w.set("refusal", refusal->toJSON());
    if (signature) w.setBytes("signature", *signature);
    w.set("status", enumToJSON(status));
    return std::move(w).build();
}

UpdaterResult UpdaterResult::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "UpdaterResult");
    UpdaterResult u;
    u.status = readEnum<Status>(r, "status");
    u.httpStatus = r.optInteger("httpStatus");
    if (r.has("manifest")) u.manifest = r.bytes("manifest");
    if (r.has("signature")) u.signature = r.bytes("signature");
    // The reader hands back a null pointer when there is no refusal, so the text is parsed only
    // when one was sent.
    if (const JSONValue* m = r.optional("refusal")) u.refusal = LocalizedText::fromJSON(*m);
    return u;
}

}  // namespace morvane
