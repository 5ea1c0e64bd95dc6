/*
 * Turns a capture's origin into JSON and back; both directions use the same three keys, so they
 * have to change together.
 */
#include "model/Source.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue Source::toJSON() const {
    JSONObjectWriter w;
    w.setOptional("app", app).setOptional("host", host).set("how", enumToJSON(how));
    return std::move(w).build();
}

Source Source::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "Source");
    Source s;
    s.app = r.optString("app");
    s.host = r.optString("host");
    // Replaces the default paste that s starts with.
    s.how = readEnum<How>(r, "how");
    return s;
}

}  // namespace morvane
