// fuzz-sources: PouchCore/Crypto/KJSON.cpp
// Fuzz target for the canonical JSON reader and writer.
//
// The input is read three ways: as a UTF-8 document (the way stored records
// arrive), as raw UTF-16 code units (reaching lone surrogates and every code
// unit the UTF-8 decoder would refuse), and its first eight bytes as a double
// for the number writer. Whatever parses must write a canonical text that
// parses again to the same text, and survive the trip through UTF-8.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <unicode/ustring.h>

#include "PouchCore/Crypto/KJSON.h"
#include "model/CoreError.h"

namespace {

using morvane::CoreError;
using morvane::KJSON;

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "FuzzKJSON: %s\n", what);
    std::abort();
}

void checkDocument(std::u16string_view units) {
    KJSON value;
    try {
        value = KJSON::parse(units);
    } catch (const CoreError& e) {
        if (e.code() != "bad-json" || e.message().rfind("JSON: ", 0) != 0) fault("parse failed with an unexpected error");
        return;
    }
    const std::u16string text = value.canonicalText();
    KJSON again;
    try {
        again = KJSON::parse(text);
    } catch (const CoreError&) {
        fault("canonical text does not parse");
    }
    if (again.canonicalText() != text) fault("canonical text is not stable");

    // Canonical text never holds a lone surrogate, so UTF-8 carries it exactly.
    const std::vector<std::uint8_t> bytes = morvane::utf8FromUTF16(text);
    auto back = morvane::utf16FromUTF8(bytes);
    if (!back || *back != text) fault("canonical text does not survive UTF-8");

    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < 0x20) fault("raw control character in canonical text");
    }
}

// The decoder must agree with ICU's strict UTF-8 reading: both accept exactly
// the well-formed sequences and give the same code units.
void checkUTF8(const std::uint8_t* data, std::size_t size, const std::optional<std::u16string>& ours) {
    if (size > 1 << 16) return;
    std::u16string icu(size + 1, u'\0');
    int32_t length = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(icu.data(), static_cast<int32_t>(icu.size()), &length, reinterpret_cast<const char*>(data),
                         static_cast<int32_t>(size), -1, nullptr, &status);
    const bool icuOk = U_SUCCESS(status);
    if (icuOk != ours.has_value()) fault("UTF-8 acceptance differs from ICU");
    if (icuOk) {
        icu.resize(static_cast<std::size_t>(length));
        if (icu != *ours) fault("UTF-8 decoding differs from ICU");
    }
}

void checkNumber(const std::uint8_t* data, std::size_t size) {
    if (size < 8) return;
    double x = 0;
    std::memcpy(&x, data, sizeof x);
    const std::string text = morvane::kjsonNumberText(x);
    if (!std::isfinite(x)) {
        if (text != "null") fault("non-finite number not written as null");
        return;
    }
    std::u16string units(text.begin(), text.end());
    KJSON back;
    try {
        back = KJSON::parse(units);
    } catch (const CoreError&) {
        fault("number text does not parse");
    }
    auto y = back.numberValue();
    if (!y || *y != x) fault("number text does not round-trip");
    if (text.size() > 25) fault("number text is not the shortest form");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto units = morvane::utf16FromUTF8(std::span<const std::uint8_t>(data, size));
    checkUTF8(data, size, units);
    if (units) checkDocument(*units);

    std::u16string raw(size / 2, u'\0');
    if (!raw.empty()) std::memcpy(raw.data(), data, raw.size() * 2);
    checkDocument(raw);

    checkNumber(data, size);
    return 0;
}
