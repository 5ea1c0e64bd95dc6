#pragma once
// What the item operations share: their refusals (each in both languages),
// a guard that wipes an opened value when its scope ends, and dates as
// whole milliseconds.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "PouchCore/Crypto/KBase32.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "model/Date.h"
#include "model/LocalizedText.h"
#include "model/PouchError.h"
#include "model/SecretBytes.h"

namespace morvane::itemMessages {

inline PouchError notInPouch() {
    return PouchError(PouchError::Code::notFound, LocalizedText("That thing isn't in your pouch any more.",
                                                                "해당 항목은 이제 파우치에 없습니다."));
}
inline PouchError notInRecentlyDeleted() {
    return PouchError(PouchError::Code::notFound, LocalizedText("That thing isn't in Recently Deleted.",
                                                                "해당 항목은 최근 삭제된 항목에 없습니다."));
}
inline PouchError nothingToTuckIn() {
    return PouchError(PouchError::Code::invalid, LocalizedText("There's nothing to tuck in. Copy it again, then press Ctrl+V.",
                                                               "넣을 내용이 없습니다. 다시 복사한 뒤 Ctrl+V를 누르십시오."));
}
// The same refusals as the key operations', one definition for both.
using keyMessages::cannotUseThat;
using keyMessages::noPouchYet;
inline PouchError giveItAName() {
    return PouchError(PouchError::Code::invalid, LocalizedText("Give it a name first.", "먼저 이름을 붙이십시오."));
}
inline PouchError totalFull() {
    return PouchError(PouchError::Code::full,
                      LocalizedText("Your pouch holds 100 MB in all. Delete a file you don't need, then try again.",
                                    "파우치에는 모두 합쳐 100MB까지 넣을 수 있습니다. 필요 없는 파일을 삭제한 뒤 다시 "
                                    "시도하십시오."));
}
inline PouchError onlyCodesHaveNext() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("Only recovery codes have a next code.", "다음 코드는 복구 코드에만 있습니다."));
}
inline PouchError everyCodeUsed() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("Every code in this list is used. Make new codes on the site, then tuck them in.",
                                    "이 목록의 코드를 모두 사용했습니다. 해당 사이트에서 새 코드를 만든 뒤 파우치에 "
                                    "넣으십시오."));
}
inline PouchError noEnvironmentName() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("This key has no environment name yet. Add one in Morvane, then copy again.",
                                    "이 키에는 아직 환경 변수 이름이 없습니다. 모르베인에서 이름을 추가한 뒤 다시 "
                                    "복사하십시오."));
}
inline PouchError tooLateToUndo() {
    return PouchError(PouchError::Code::invalid,
                      LocalizedText("It's too late to undo that. Change it back in Morvane.",
                                    "이제는 실행 취소할 수 없습니다. 모르베인에서 직접 되돌리십시오."));
}
inline PouchError couldNotDoThat() {
    return PouchError(PouchError::Code::internal,
                      LocalizedText("Morvane couldn't do that. Nothing changed. Try again, or open Morvane to see why.",
                                    "모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다. 다시 시도하거나 모르베인을 "
                                    "열어 이유를 확인하십시오."));
}

}  // namespace morvane::itemMessages

namespace morvane {

// Wipes a secret when the scope ends, however it ends.
struct WipeOnExit {
    explicit WipeOnExit(SecretBytes& s) noexcept : secret(s) {}
    SecretBytes& secret;
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { secret.wipe(); }
};

// The same for a secret that may be absent.
struct WipeOptionalOnExit {
    explicit WipeOptionalOnExit(std::optional<SecretBytes>& s) noexcept : secret(s) {}
    std::optional<SecretBytes>& secret;
    WipeOptionalOnExit(const WipeOptionalOnExit&) = delete;
    WipeOptionalOnExit& operator=(const WipeOptionalOnExit&) = delete;
    ~WipeOptionalOnExit() {
        if (secret) secret->wipe();
    }
};

// A date as whole milliseconds since 1970, rounded down. A date made from
// whole milliseconds gives them back exactly (the slack absorbs the error of
// the floating-point seconds a date holds).
inline std::int64_t wholeMilliseconds(Date date) {
    const double ms = std::floor(secondsSince1970(date) * 1000.0 + 1e-3);
    if (!std::isfinite(ms)) return 0;
    if (ms >= 9.2e18) return INT64_MAX;
    if (ms <= -9.2e18) return INT64_MIN;
    return static_cast<std::int64_t>(ms);
}
// A new record id: 26 characters of lower-case base32 from 16 random
// bytes. The random source's error is thrown.
inline std::string newRecordId(KRandom& random) { return base32Encode(random.bytes(16)).substr(0, 26); }

// The moment a deletion or a set-aside value counts from: the moment
// another computer recorded (`at`), held within one day before `seen` (when this
// computer first saw it) and no later than `seen`; `seen` itself without `at`.
inline std::int64_t clampedMoment(std::optional<std::int64_t> at, std::int64_t seen) {
    constexpr std::int64_t oneDayMs = 86'400'000;
    if (!at) return seen;
    std::int64_t floorMoment = 0;
    if (__builtin_sub_overflow(seen, oneDayMs, &floorMoment)) floorMoment = INT64_MIN;
    const std::int64_t moment = *at < floorMoment ? floorMoment : *at;
    return moment > seen ? seen : moment;
}

inline Date dateFromMilliseconds(std::int64_t ms) { return dateFromSeconds(static_cast<double>(ms) / 1000.0); }

}  // namespace morvane
