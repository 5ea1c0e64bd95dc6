// fuzz-sources: PouchCore/Crypto/KHybridClock.cpp
// Fuzz target for the clock's stamp reader.
//
// Whatever the form check accepts must parse and write back to the same
// text; whatever it refuses must fail with "bad-hlc" and a message that
// repeats at most 40 characters of the input. The UTF-16 form check must
// agree with the UTF-8 one on the same characters.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "PouchCore/Crypto/KHybridClock.h"
#include "model/CoreError.h"

namespace {

[[noreturn]] void fail(const char* what) {
    __builtin_printf("FuzzHlcParse: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using morvane::KHybridClock;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool valid = KHybridClock::isValidText(text);

    // Every byte as one code unit: the same verdict, since the form is ASCII.
    std::u16string units;
    for (std::size_t i = 0; i < size; ++i) units.push_back(static_cast<char16_t>(data[i]));
    if (KHybridClock::isValidText(units) != valid) fail("UTF-16 and UTF-8 form checks disagree");

    try {
        const auto parsed = KHybridClock::parse(text);
        if (!valid) fail("parse accepted a text the form check refuses");
        if (KHybridClock::text(parsed.wall, parsed.counter, parsed.node) != text) fail("stamp does not round-trip");
        if (!KHybridClock::isValidNode(parsed.node)) fail("parsed node is not valid");
    } catch (const morvane::CoreError& e) {
        if (valid) fail("parse refused a valid stamp");
        static constexpr std::string_view prefix = "not a clock value: ";
        const std::string& m = e.message();
        if (e.code() != "bad-hlc" || m.compare(0, prefix.size(), prefix) != 0) fail("wrong error");
        const std::string_view echo = std::string_view(m).substr(prefix.size());
        if (echo.size() > 4 * 40 || text.substr(0, echo.size()) != echo)
            fail("message does not echo the input's start");
    }
    return 0;
}
