#pragma once
// Versions as the update feed writes them. `SemVer` is an app version
// ("1.4.0", "2.0.0-beta.3": three numbers and optional prerelease
// identifiers, no build metadata, at most 40 bytes) with the usual
// precedence; `OSVersion` is the version of the system a build needs (one to
// three numbers). On Linux the system version that matters to a downloaded
// build is the C library's, so `OSVersion::current()` reports that.
//
// Pure values and functions; nothing here throws.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane {

// "0" to "9".
constexpr bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// A number of 1 to 9 ASCII digits without a leading zero ("0" itself is
// one); its value, or none.
std::optional<std::int64_t> parseNumericComponent(std::string_view text);

class SemVer {
public:
    static constexpr std::size_t maxBytes = 40;

    // The version a text spells, or none.
    static std::optional<SemVer> parse(std::string_view text);

    std::int64_t major() const { return major_; }
    std::int64_t minor() const { return minor_; }
    std::int64_t patch() const { return patch_; }
    const std::vector<std::string>& prerelease() const { return prerelease_; }

    // "major.minor.patch".
    std::string core() const;
    // The core, then "-" and the identifiers joined with "." when there are any.
    std::string description() const;

    friend bool operator==(const SemVer&, const SemVer&) = default;
    friend bool operator<(const SemVer& a, const SemVer& b);
    friend bool operator>(const SemVer& a, const SemVer& b) { return b < a; }
    friend bool operator<=(const SemVer& a, const SemVer& b) { return !(b < a); }
    friend bool operator>=(const SemVer& a, const SemVer& b) { return !(a < b); }

private:
    SemVer() = default;
    std::int64_t major_ = 0, minor_ = 0, patch_ = 0;
    std::vector<std::string> prerelease_;
};

struct OSVersion {
    std::int64_t major = 0;
    std::int64_t minor = 0;
    std::int64_t patch = 0;

    OSVersion() = default;
    OSVersion(std::int64_t major, std::int64_t minor, std::int64_t patch) : major(major), minor(minor), patch(patch) {}

    // "14" is 14.0.0; one to three numeric components; none otherwise.
    static std::optional<OSVersion> parse(std::string_view text);
    // The running C library's version.
    static OSVersion current();

    // "major.minor" when patch is 0, else "major.minor.patch".
    std::string description() const;

    friend bool operator==(const OSVersion&, const OSVersion&) = default;
    friend auto operator<=>(const OSVersion&, const OSVersion&) = default;
};

}  // namespace morvane
