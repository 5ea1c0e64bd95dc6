// fuzz-share: 2
// Fuzz target for the socket's line reader and the message decoders.
//
// The input is one line as a peer would send it. Whatever parses must write
// a text that parses back to an equal value; whatever decodes as a message
// must write a line that decodes back to an equal message. Every refusal
// must be a JSONError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "model/JSONValue.h"
#include "model/UpdaterLink.h"
#include "model/Wire.h"

namespace {

using namespace morvane;

template <class T>
void checkRecord(const JSONValue& v) {
    try {
        const T t = T::fromJSON(v);
        if (!(T::fromJSON(JSONValue::parse(t.toJSON().write())) == t)) std::abort();
    } catch (const JSONError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    JSONValue v;
    try {
        v = Wire::decode(text);
    } catch (const JSONError&) {
        return 0;
    }
    const std::string written = v.write();
    if (!(JSONValue::parse(written) == v)) std::abort();
    if (JSONValue::parse(written).write() != written) std::abort();
    if (written.find('\n') != std::string::npos) std::abort();
    checkRecord<WireRequest>(v);
    checkRecord<WireResponse>(v);
    checkRecord<WireEvent>(v);
    checkRecord<UpdaterRequest>(v);
    checkRecord<UpdaterJob>(v);
    checkRecord<UpdaterResult>(v);
    return 0;
}
