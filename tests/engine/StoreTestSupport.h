#pragma once
// Helpers for the tests of the pouch folder, the state file and the record
// documents: a private temporary folder and error capture.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "model/CoreError.h"

namespace morvane::storetest {

inline std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string textOf(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The CoreError fn throws; a test failure when it throws nothing or
// something else.
template <class Fn>
CoreError coreErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const CoreError& e) {
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected a CoreError, got " << typeid(e).name() << ": " << e.what();
        return CoreError("", "");
    }
    ADD_FAILURE() << "expected a CoreError, nothing thrown";
    return CoreError("", "");
}

// A fresh folder under the system's temporary folder, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "morvane-store-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline std::vector<std::uint8_t> readWhole(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Names in a folder, hidden ones included.
inline std::vector<std::string> entriesOf(const std::filesystem::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// 26 record-id characters.
inline const std::string kId = "abcdefghijklmnopqrstuvwxyz";

}  // namespace morvane::storetest
