/*
 * Reads, orders and writes app versions and system versions. Both parsers cut the text at dots and
 * pass each number through parseNumericComponent, so they share one strict rule, and any bad piece
 * refuses the whole text. SemVer also keeps its prerelease identifiers as strings and interprets
 * them as numbers only when two versions are compared. OSVersion::current() is the lenient
 * exception: it reads the C library's own version string and never refuses it.
 */
#include "feed/Versions.h"

#include <gnu/libc-version.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>

namespace morvane {

namespace {

bool isAlnum(char c) { return isAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Splits at every separator, keeping empty pieces.
std::vector<std::string_view> split(std::string_view text, char separator) {
    // The pieces are views into the caller's text, which must outlive them. There is always at
    // least one: "" gives one empty piece, and "1." gives "1" and "".
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

bool allDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!isAsciiDigit(c)) return false;
    return true;
}

// The value of an all-digit identifier when it fits a signed 64-bit integer.
std::optional<std::int64_t> numericIdentifier(std::string_view text) {
    // Checked first because from_chars would also accept a leading minus or stop quietly at a
    // letter.
    if (!allDigits(text)) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::int64_t> parseNumericComponent(std::string_view text) {
    // Nine digits reach at most 999999999, so the sum below can't overflow.
    if (text.empty() || text.size() > 9 || !allDigits(text)) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    return value;
}

// MARK: SemVer

std::optional<SemVer> SemVer::parse(std::string_view text) {
    if (text.empty() || text.size() > maxBytes) return std::nullopt;
    const auto dash = text.find('-');
    const std::string_view core = text.substr(0, dash);
    const auto numbers = split(core, '.');
    if (numbers.size() != 3) return std::nullopt;
    SemVer v;
    std::int64_t* fields[3] = {&v.major_, &v.minor_, &v.patch_};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = parseNumericComponent(numbers[i]);
        if (!n) return std::nullopt;
        *fields[i] = *n;
    }
    if (dash == std::string_view::npos) return v;
    for (const auto identifier : split(text.substr(dash + 1), '.')) {
        if (identifier.empty()) return std::nullopt;
        for (char c : identifier)
            if (!isAlnum(c)) return std::nullopt;
        // "beta.01" is refused but "beta.0" and "beta.0a" pass. Each number thus has one spelling,
        // which lets equality compare identifiers as strings.
        if (allDigits(identifier) && identifier.size() > 1 && identifier[0] == '0') return std::nullopt;
        v.prerelease_.emplace_back(identifier);
    }
    return v;
}

std::string SemVer::core() const {
    return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
}

// Gives back exactly the text that parse accepted, since leading zeros were refused there.
std::string SemVer::description() const {
    std::string text = core();
    for (std::size_t i = 0; i < prerelease_.size(); ++i) {
        text += i == 0 ? '-' : '.';
        text += prerelease_[i];
    }
    return text;
}

// The header derives >, <= and >= from this, so it must stay a strict order that is false for
// equal versions.
bool operator<(const SemVer& a, const SemVer& b) {
    if (a.major_ != b.major_) return a.major_ < b.major_;
    if (a.minor_ != b.minor_) return a.minor_ < b.minor_;
    if (a.patch_ != b.patch_) return a.patch_ < b.patch_;
    // A release ranks above every prerelease of its core.
    if (a.prerelease_.empty()) return false;
    if (b.prerelease_.empty()) return true;
    const std::size_t common = std::min(a.prerelease_.size(), b.prerelease_.size());
    for (std::size_t i = 0; i < common; ++i) {
        const std::string& x = a.prerelease_[i];
        const std::string& y = b.prerelease_[i];
        if (x == y) continue;
        const auto nx = numericIdentifier(x);
        const auto ny = numericIdentifier(y);
        // Numbers compare by value, so beta.2 comes before beta.10, which byte order would
        // reverse. A number ranks below a word.
        if (nx && ny) return *nx < *ny;
        if (nx) return true;
        if (ny) return false;
        return x < y;  // byte order: ASCII, capitals first
    }
    // With all shared identifiers equal, the shorter list ranks lower: 1.0.0-beta comes before
    // 1.0.0-beta.1.
    return a.prerelease_.size() < b.prerelease_.size();
}

// MARK: OSVersion

std::optional<OSVersion> OSVersion::parse(std::string_view text) {
    const auto pieces = split(text, '.');
    // Also keeps the index below within the three slots; slots without a piece stay 0.
    if (pieces.size() > 3) return std::nullopt;
    std::int64_t values[3] = {0, 0, 0};
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto n = parseNumericComponent(pieces[i]);
        if (!n) return std::nullopt;
        values[i] = *n;
    }
    return OSVersion(values[0], values[1], values[2]);
}

OSVersion OSVersion::current() {
    // "2.36" on Debian 12; each number read as far as its digits go.
    const std::string_view text = ::gnu_get_libc_version();
    std::int64_t values[3] = {0, 0, 0};
    std::size_t i = 0;
    for (const auto piece : split(text, '.')) {
        if (i == 3) break;
        std::int64_t value = 0;
        // A piece that doesn't start with a digit leaves value at 0, so the error result can be
        // ignored.
        std::from_chars(piece.data(), piece.data() + piece.size(), value);
        values[i++] = value;
    }
    return OSVersion(values[0], values[1], values[2]);
}

std::string OSVersion::description() const {
    std::string text = std::to_string(major) + "." + std::to_string(minor);
    if (patch != 0) text += "." + std::to_string(patch);
    return text;
}

}  // namespace morvane
