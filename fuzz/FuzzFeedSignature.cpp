// Fuzz target for the feed's detached signature files and the verifier's
// early steps.
//
// The input is a signature file. Decoding either refuses it with
// badSignatureEncoding or gives a DER signature of 8 to 72 bytes beginning
// 0x30 that, written out again as a file, decodes to the same bytes. The
// verifier, given the input as both manifest and signature with keys that
// are only placeholders, must end in a FeedError.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "feed/FeedVerifier.h"
#include "model/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace morvane;
    const std::span<const std::uint8_t> file(data, size);
    try {
        const auto der = FeedSignature::decode(file);
        if (der.size() < 8 || der.size() > 72 || der[0] != 0x30) std::abort();
        const std::string again = base64Encode(der) + "\n";
        const auto redecoded =
            FeedSignature::decode(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(again.data()), again.size()));
        if (redecoded != der) std::abort();
    } catch (const FeedError& e) {
        if (e.which() != FeedError::Case::badSignatureEncoding) std::abort();
    }
    const FeedVerifier verifier({FeedKey("", FeedKey::Role::release, "")}, {});
    try {
        verifier.verify("stable.json", file, file);
        std::abort();
    } catch (const FeedError&) {
    }
    return 0;
}
