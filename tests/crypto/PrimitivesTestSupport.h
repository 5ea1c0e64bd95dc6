#pragma once
// Small helpers shared by the crypto primitive tests: hex, vector files and a
// matcher for CoreError code and message.

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "model/CoreError.h"
#include "model/Hex.h"
#include "model/JSONValue.h"
#include "model/SecretBytes.h"

namespace morvane::testing_support {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto bytes = hexDecode(text);
    if (!bytes) throw std::invalid_argument("not an even number of hex digits");
    return std::move(*bytes);
}

inline std::string toHex(std::span<const std::uint8_t> bytes) { return hexEncode(bytes); }

inline SecretBytes secretOf(const std::vector<std::uint8_t>& bytes) {
    return SecretBytes(std::span<const std::uint8_t>(bytes));
}

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Copies a secret out for comparison with a published test value. Only for
// test keys that are public knowledge.
inline std::vector<std::uint8_t> revealed(const SecretBytes& secret) {
    return secret.withBytes([](std::span<const std::uint8_t> b) { return std::vector<std::uint8_t>(b.begin(), b.end()); });
}

inline std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline JSONValue wycheproof(const std::string& file) {
    return JSONValue::parse(readTextFile(std::string(MORVANE_TESTVECTORS_DIR) + "/wycheproof/" + file));
}

// Runs fn and reports whether it threw a CoreError with this code and message.
template <class Fn>
::testing::AssertionResult throwsCoreError(Fn&& fn, std::string_view code, std::string_view message) {
    try {
        fn();
    } catch (const CoreError& e) {
        if (e.code() == code && e.message() == message) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw " << e.code() << " \"" << e.message() << "\"";
    } catch (const std::exception& e) {
        return ::testing::AssertionFailure() << "threw another exception: " << e.what();
    }
    return ::testing::AssertionFailure() << "did not throw";
}

}  // namespace morvane::testing_support
