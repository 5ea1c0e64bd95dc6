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
#include "model/JSONValue.h"
#include "model/SecretBytes.h"

namespace morvane::testing_support {

inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("not a hex digit");
    };
    if (text.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(nibble(text[i]) * 16 + nibble(text[i + 1])));
    }
    return out;
}

inline std::string toHex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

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
