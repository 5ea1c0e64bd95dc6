/*
 * Converts the two-language text to and from a JSON object; both directions use the same keys, so
 * change them together.
 */
#include "model/LocalizedText.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue LocalizedText::toJSON() const {
    JSONObjectWriter w;
    w.set("en", en).set("ko", ko);
    return std::move(w).build();
}

LocalizedText LocalizedText::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "LocalizedText");
    return LocalizedText(r.string("en"), r.string("ko"));
}

}  // namespace morvane
