#pragma once
// The 2,048-word list that recovery keys and suggested passphrases are
// written in, in its published order (index 0 "abandon" ... 2047 "zoo").

#include <array>
#include <string_view>

namespace morvane {

inline constexpr std::size_t kRecoveryWordCount = 2048;
// SHA-256 of the shipped list file (one word a line, LF endings).
inline constexpr std::string_view kRecoveryWordListSha256 =
    "2f5eed53a4727b4bf8880d8f3f199efc90e58503646d9ff8eff3a2ed3b24dbda";

// The list, checked against its SHA-256 and its shape (2,048 lower-case
// words of 3 to 8 letters) on first use. A list that fails the check is
// CoreError "bad-input" "the recovery word list is damaged".
const std::array<std::string_view, kRecoveryWordCount>& recoveryWordList();

}  // namespace morvane
