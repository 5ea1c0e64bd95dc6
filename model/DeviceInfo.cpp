/*
 * Writes a device to JSON and reads it back by the same keys; dates travel in whole seconds, so a
 * device whose joinedAt or lastSeenAt has a fraction of a second compares unequal after the round
 * trip.
 */
#include "model/DeviceInfo.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue DeviceInfo::toJSON() const {
    JSONObjectWriter w;
    w.set("id", id).set("name", name).setOptional("model", model).setDate("joinedAt", joinedAt);
    w.setOptionalDate("lastSeenAt", lastSeenAt).set("isThisMac", isThisMac);
    return std::move(w).build();
}

DeviceInfo DeviceInfo::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "DeviceInfo");
    DeviceInfo d;
    d.id = r.string("id");
    d.name = r.string("name");
    d.model = r.optString("model");
    d.joinedAt = r.date("joinedAt");
    d.lastSeenAt = r.optDate("lastSeenAt");
    d.isThisMac = r.boolean("isThisMac");
    return d;
}

}  // namespace morvane
