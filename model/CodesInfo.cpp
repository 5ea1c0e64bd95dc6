/*
 * Writes the two counts to JSON and reads them back by position, so reordering the struct's fields
 * would swap them.
 */
#include "model/CodesInfo.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue CodesInfo::toJSON() const {
    JSONObjectWriter w;
    w.set("total", total).set("left", left);
    return std::move(w).build();
}

CodesInfo CodesInfo::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "CodesInfo");
    return CodesInfo{r.integer("total"), r.integer("left")};
}

}  // namespace morvane
