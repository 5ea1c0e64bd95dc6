// Fuzz target for the plaintexts of records from other computers.
//
// The first input byte picks the reader. A head or device record must be
// refused with "bad-record" or read back equal from its own encoding; a
// head's check must be stable (checking a checked head changes nothing) and
// its public head must be buildable. A body must be refused with the
// framed reader's errors or frame back to the same bytes. Normalised text
// must stay within its length and never start or end with a space.
//
// fuzz-sources: PouchCore/Engine/RecordDocuments.cpp PouchCore/Engine/RecordNames.cpp
// fuzz-sources: PouchCore/Engine/TextNormalisation.cpp PouchCore/Crypto/KByteReader.cpp
// fuzz-sources: model/JSONValue.cpp model/JSONCodec.cpp model/Base64.cpp model/Date.cpp
// fuzz-sources: model/LocalizedText.cpp model/FileInfo.cpp model/Source.cpp model/ItemHead.cpp
// fuzz-sources: model/CodesInfo.cpp model/Category.cpp model/SecretBytes.cpp

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "PouchCore/Engine/RecordDocuments.h"
#include "PouchCore/Engine/TextNormalisation.h"
#include "model/CoreError.h"

namespace {

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "property failed: %s\n", what);
        std::abort();
    }
}

void fuzzHead(std::span<const std::uint8_t> input) {
    morvane::HeadDoc h;
    try {
        h = morvane::HeadDoc::decode(input);
    } catch (const morvane::CoreError& e) {
        check(e.code() == "bad-record", "head refused with another code");
        return;
    }
    check(h.v == 1, "head with v other than 1 accepted");
    check(morvane::HeadDoc::decode(h.json()) == h, "head does not read back from its own encoding");
    (void)h.itemHead(h.updatedAt);
    if (auto c = h.checked()) {
        auto again = c->checked();
        check(again.has_value() && *again == *c, "checking a checked head changed it");
        (void)c->itemHead(std::nullopt);
    }
}

void fuzzDevice(std::span<const std::uint8_t> input) {
    morvane::DeviceDoc d;
    try {
        d = morvane::DeviceDoc::decode(input);
    } catch (const morvane::CoreError& e) {
        check(e.code() == "bad-record", "device record refused with another code");
        return;
    }
    check(morvane::DeviceDoc::decode(d.json()) == d, "device record does not read back");
    const auto c = d.checked();
    check(!c.name.empty(), "checked device name empty");
    check(c.checked() == c, "checking a checked device record changed it");
}

void fuzzBody(std::span<const std::uint8_t> input) {
    morvane::BodyParts parts;
    try {
        parts = morvane::decodeBody(input);
    } catch (const morvane::CoreError& e) {
        check(e.code() == "bad-record" || e.code() == "bad-envelope", "body refused with another code");
        return;
    }
    const auto again = morvane::encodeBody(parts.encapsulatedKey, parts.ciphertext);
    check(std::equal(again.begin(), again.end(), input.begin(), input.end()), "body does not frame back");
}

void fuzzText(std::span<const std::uint8_t> input) {
    if (input.empty()) return;
    const std::size_t max = input[0];
    const std::string_view text(reinterpret_cast<const char*>(input.data() + 1), input.size() - 1);
    for (bool fileName : {false, true}) {
        const std::string n = morvane::normalizedText(text, max, fileName);
        check(morvane::characterCount(n) <= max, "normalised text too long");
        check(n.empty() || (n.front() != ' ' && n.back() != ' '), "normalised text has a space at an end");
        check(n.find("  ") == std::string::npos, "normalised text has a run of spaces");
        for (unsigned char c : n) check(c >= 0x20 && c != 0x7F, "normalised text kept a control character");
        if (fileName) check(n.find_first_of("/:") == std::string::npos, "file name kept / or :");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 4) {
        case 0: fuzzHead(rest); break;
        case 1: fuzzDevice(rest); break;
        case 2: fuzzBody(rest); break;
        default: fuzzText(rest); break;
    }
    return 0;
}
