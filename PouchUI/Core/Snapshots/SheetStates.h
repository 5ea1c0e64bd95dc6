#pragma once
// The HUD, toast and sheet states the pictures show: their stems in order
// (each drawn light, then dark), the language of each, and the models and
// sample values they are drawn from. Everything is built afresh per call.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Core/Shell/SystemFacts.h"
#include "PouchUI/Core/Words/CutText.h"
#include "model/ItemHead.h"
#include "model/Language.h"
#include "model/PasswordStrength.h"
#include "model/SecretBytes.h"

namespace morvane::SheetStates {

struct Stem {
    std::string stem;
    Language language = Language::en;
};

// "hud-copied", "hud-code", "hud-copied-ko", the long names
// ("hud-copied-long", "hud-copied-long-ko", "hud-env-long-ko"),
// "hud-code-ko", "toast-tucked", "toast-tucked-n", "toast-tucked-ko".
const std::vector<Stem>& noticeStems();
// The 22 sheet stems, reveal first, the recovery key last.
const std::vector<Stem>& sheetStems();

// The passphrase the password sheets suggest.
inline constexpr std::string_view phrase = "candle-prism-walnut-ocean-reef-forest";

struct MeterSample {
    std::string name;
    std::int64_t typed = 0;
    PasswordStrength strength;
};
// "empty", "short", "easy", "enough", "strong".
const std::vector<MeterSample>& meter();

// The recovery key the recovery-key sheet shows: six groups of four of the
// key alphabet joined by "-" (29 characters), the same in every picture.
SecretBytes recoveryKey();

// A title and an env name too long for any one-line place, for the
// pictures that show names giving way.
inline constexpr std::string_view longTitle = "Production database password for the billing cluster";
inline constexpr std::string_view longTitleKo = "결제 클러스터 운영 데이터베이스 관리자 암호";
inline constexpr std::string_view longEnvName = "BILLING_CLUSTER_PRODUCTION_DATABASE_PASSWORD";

// The HUD of a "hud-" stem.
struct Hud {
    CutText title;
    int seconds = 0;
    int total = 0;
    bool markUsed = false;
};
std::optional<Hud> hud(const std::string& stem);

// What a "toast-" stem tucks in: the heads, whether the clipboard was
// cleared, the app the value came from and the language of the words.
struct Toast {
    std::vector<ItemHead> heads;
    bool cleared = true;
    RunningApp sourceApp;
    Language language = Language::en;
};
std::optional<Toast> toast(const std::string& stem);

// The password sheet's model of a "password-" or "recoverykey-" stem other
// than "recoverykey" itself; null for any other stem.
std::shared_ptr<PasswordModel> passwordModel(const std::string& stem);

// The sample a "reveal-" or "edit-" stem shows: its head and value.
struct Sample {
    ItemHead head;
    SecretBytes value;
    int secondsLeft = 0;  // reveal: the countdown shown, of 10
    std::int64_t typed = 0;  // edit: characters typed
    bool noteText = false;   // edit: the value is shown as the note's text
};
std::optional<Sample> sample(const std::string& stem);

}  // namespace morvane::SheetStates
