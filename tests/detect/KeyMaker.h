#pragma once
// Test keys made on the spot with the system's openssl and ssh-keygen, in a
// private temporary folder that is removed when the test program ends. A
// key is read straight into Units; nothing prints its content.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detect/Units.h"
#include "model/SecretBytes.h"

namespace morvane::detect::testing_keys {

class KeyMaker {
public:
    static KeyMaker& shared() {
        static KeyMaker maker;
        return maker;
    }

    bool ready() const { return !dir_.empty(); }
    const std::string& dir() const { return dir_; }

    // Runs the command (with "{dir}" standing for the folder) once and reads
    // the file it wrote; none when the command or the read fails.
    std::optional<Units> make(const std::string& file, const std::string& command) {
        if (!ready()) return std::nullopt;
        if (const auto it = made_.find(file); it != made_.end()) return it->second;
        std::string cmd = command;
        for (std::size_t at; (at = cmd.find("{dir}")) != std::string::npos;) cmd.replace(at, 5, dir_);
        cmd += " >/dev/null 2>&1";
        FILE* p = ::popen(cmd.c_str(), "r");
        if (!p) return std::nullopt;
        if (::pclose(p) != 0) return std::nullopt;
        auto units = read(dir_ + "/" + file);
        if (units) made_.emplace(file, *units);
        return units;
    }

    static std::optional<Units> read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto units = Units::fromUTF8(bytes);
        secureZero(bytes.data(), bytes.size());
        return units;
    }

    ~KeyMaker() {
        for (auto& [name, units] : made_) units.wipe();
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

private:
    KeyMaker() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-keys-XXXXXX").string();
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) dir_ = buf.data();
    }
    std::string dir_;
    std::map<std::string, Units> made_;
};

// The text with every line feed written as a backslash and n.
inline Units escapedLineFeeds(const Units& text) {
    Units out;
    for (char16_t u : text) {
        if (u == u'\n') {
            out.a.push_back(u'\\');
            out.a.push_back(u'n');
        } else {
            out.a.push_back(u);
        }
    }
    return out;
}

inline Units concat(std::initializer_list<Units> parts) {
    Units out;
    for (const auto& p : parts) out.a.insert(out.a.end(), p.begin(), p.end());
    return out;
}

}  // namespace morvane::detect::testing_keys
