/*
 * Writes a file's facts to JSON and reads them back by position, so swapping the struct's two
 * strings would swap name and type.
 */
#include "model/FileInfo.h"

#include <utility>

#include "model/JSONCodec.h"

namespace morvane {

JSONValue FileInfo::toJSON() const {
    JSONObjectWriter w;
    w.set("name", name).set("type", type).set("size", size);
    return std::move(w).build();
}

FileInfo FileInfo::fromJSON(const JSONValue& value) {
    JSONObjectReader r(value, "FileInfo");
    return FileInfo{r.string("name"), r.string("type"), r.integer("size")};
}

}  // namespace morvane
