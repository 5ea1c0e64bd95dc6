#include "detect/Labels.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/FileFacts.h"
#include "detect/TextChecks.h"

namespace morvane::detect::Labels {

namespace {

void replaceFirst(std::string& text, std::string_view needle, std::string_view with) {
    const auto at = text.find(needle);
    if (at != std::string::npos) text.replace(at, needle.size(), with);
}

}  // namespace

std::string modeWord(ModeId mode, Language language) {
    const bool ko = language == Language::ko;
    switch (mode) {
        case ModeId::live: return ko ? "라이브" : "live";
        case ModeId::test: return ko ? "테스트" : "test";
        case ModeId::sandbox: return ko ? "샌드박스" : "sandbox";
    }
    return "";
}

std::string rule(const LocalizedText& label, Language language, std::optional<ModeId> mode) {
    std::string t = label.text(language);
    if (t.find("{mode}") == std::string::npos) return t;
    const std::string w = mode ? modeWord(*mode, language) : std::string();
    replaceFirst(t, "{mode} ", w.empty() ? std::string() : w + " ");
    replaceFirst(t, "{mode}", w);
    return t;
}

LocalizedText block(BlockFormat format) {
    switch (format) {
        case BlockFormat::env: return {".env block", ".env 블록"};
        case BlockFormat::yaml: return {"YAML block", "YAML 블록"};
        case BlockFormat::json: return {"JSON block", "JSON 블록"};
        case BlockFormat::docker: return {"docker -e flags", "docker -e 옵션"};
        case BlockFormat::fish: return {"fish set -x lines", "fish set -x 줄"};
        case BlockFormat::powershell: return {"PowerShell $env: lines", "PowerShell $env: 줄"};
        case BlockFormat::ini: return {"credentials file", "자격 증명 파일"};
        case BlockFormat::csv: return {"CSV", "CSV"};
    }
    return {"CSV", "CSV"};
}

LocalizedText keyLength(std::int64_t n) {
    const std::string d = std::to_string(n);
    return {"A " + d + "-character key", d + "자 길이의 키"};
}

LocalizedText digits(std::int64_t n) {
    const std::string d = std::to_string(n);
    return {"A " + d + "-digit code", d + "자리 코드"};
}

LocalizedText codesTitle(std::string_view vendor) {
    const std::string v(vendor);
    return {v + " recovery codes", v + " 복구 코드"};
}

LocalizedText choice(const Rule& rule, bool singleRule) {
    if (rule.id == "apple.asc-key") return {"App Store Connect", "App Store Connect"};
    if (rule.id == "apple.apns-key") return {"Push notifications", "푸시 알림"};
    if (singleRule && rule.product) return LocalizedText(*rule.product);
    return LocalizedText(rule.vendor);
}

namespace {

// The written form of a lower-case word of the acronym table, or empty.
std::string_view acronymView(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 37> table{{
        {"api", "API"},     {"url", "URL"},   {"uri", "URI"},     {"id", "ID"},     {"db", "DB"},
        {"ssh", "SSH"},     {"jwt", "JWT"},   {"aws", "AWS"},     {"gcp", "GCP"},   {"smtp", "SMTP"},
        {"imap", "IMAP"},   {"dsn", "DSN"},   {"pat", "PAT"},     {"oauth", "OAuth"}, {"s3", "S3"},
        {"ci", "CI"},       {"ip", "IP"},     {"http", "HTTP"},   {"https", "HTTPS"}, {"tls", "TLS"},
        {"ssl", "SSL"},     {"pem", "PEM"},   {"gpg", "GPG"},     {"pgp", "PGP"},   {"sdk", "SDK"},
        {"cli", "CLI"},     {"sso", "SSO"},   {"otp", "OTP"},     {"totp", "TOTP"}, {"mcp", "MCP"},
        {"llm", "LLM"},     {"ai", "AI"},     {"rsa", "RSA"},     {"vpn", "VPN"},   {"wifi", "Wi-Fi"},
        {"iam", "IAM"},     {"kms", "KMS"},
    }};
    // The lengths of the entries and the units that begin one: other words
    // are passed over without a comparison.
    static constexpr std::size_t kShortest = [] {
        std::size_t n = SIZE_MAX;
        for (const auto& entry : table) n = std::min(n, entry.first.size());
        return n;
    }();
    static constexpr std::size_t kLongest = [] {
        std::size_t n = 0;
        for (const auto& entry : table) n = std::max(n, entry.first.size());
        return n;
    }();
    static constexpr std::array<bool, 128> kFirst = [] {
        std::array<bool, 128> t{};
        for (const auto& entry : table) t[static_cast<unsigned char>(entry.first[0])] = true;
        return t;
    }();
    if (word.size() < kShortest || word.size() > kLongest || static_cast<unsigned char>(word[0]) >= 128 ||
        !kFirst[static_cast<unsigned char>(word[0])])
        return {};
    for (const auto& [lower, written] : table) {
        if (lower.size() == word.size() && lower[0] == word[0] && lower == word) return written;
    }
    return {};
}

}  // namespace

std::optional<std::string> acronym(std::string_view word) {
    const std::string_view written = acronymView(word);
    if (written.empty()) return std::nullopt;
    return std::string(written);
}

std::string titleFromName(const Units& name, const BrandWords& brandWords) {
    if (!TextChecks::isIdentifier(name)) return {};
    // An identifier is ASCII: it is lower-cased once into one buffer (on the
    // stack for names of ordinary length) and its pieces between "_" are
    // read from there as views.
    std::array<char, 64> small{};
    std::string large;
    char* buffer = small.data();
    if (name.size() > small.size()) {
        large.resize(name.size());
        buffer = large.data();
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        char16_t u = name[i];
        if (u >= u'A' && u <= u'Z') u = static_cast<char16_t>(u - u'A' + u'a');
        buffer[i] = static_cast<char>(u);
    }
    const std::string_view lower(buffer, name.size());
    std::string title;
    title.reserve(lower.size() + 8);
    std::size_t index = 0;  // of the piece among the non-empty ones
    std::size_t from = 0;
    while (from <= lower.size()) {
        std::size_t to = lower.find('_', from);
        if (to == std::string::npos) to = lower.size();
        const std::string_view word(lower.data() + from, to - from);
        from = to + 1;
        if (word.empty()) continue;
        if (index) title += ' ';
        if (const std::string_view a = acronymView(word); !a.empty()) {
            title += a;
        } else if (const auto it = brandWords.find(word); it != brandWords.end()) {
            title += it->second;
        } else if (index == 0 && word[0] >= 'a' && word[0] <= 'z') {
            title += static_cast<char>(word[0] - 'a' + 'A');
            title += word.substr(1);
        } else {
            title += word;
        }
        ++index;
    }
    // Every character takes at least one byte: a title of no more bytes
    // than that is not counted.
    if (title.size() <= 60) return title;
    if (Files::characterCount(title) > 60) title = Files::trimSpaces(Files::prefixCharacters(title, 60));
    return title;
}

}  // namespace morvane::detect::Labels
