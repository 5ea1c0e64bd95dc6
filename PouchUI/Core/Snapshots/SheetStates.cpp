/*
 * Turns a picture's stem into the content drawn for it. The two stem lists fix which pictures
 * exist and in what order, while hud(), toast(), passwordModel() and sample() each compare the
 * whole stem and answer nullopt or null for one they do not know. A new stem therefore needs an
 * entry in a list and a branch in a lookup. The meter() table feeds both sides: it adds names to
 * sheetStems() and strengths to passwordModel().
 */
#include "PouchUI/Core/Snapshots/SheetStates.h"

#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Snapshots/PanelStates.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane::SheetStates {
namespace {

constexpr std::string_view keyAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
// Where the recovery key's six groups draw from (seeds S to S + 5).
constexpr std::uint64_t recoveryKeySeed = 7'301;

std::optional<PreviewData::Thing> thing(const char* title) {
    std::optional<PreviewData::Thing> found;
    // The loop does not stop at the match, since each thing not handed out still has to be wiped.
    // With two equal titles the first wins and the second is wiped.
    for (auto& t : PreviewData::things(PanelStates::now())) {
        if (!found && t.first.title == title) {
            found = std::move(t);
        } else {
            t.second.wipe();
        }
    }
    return found;
}

RunningApp app(const char* bundleId, const char* name) {
    RunningApp a;
    a.bundleId = bundleId;
    a.name = name;
    return a;
}

// Repeats one head, so a toast of three holds the same thing three times. Without that sample the
// list is empty, yet toast() still answers a toast. `times` must not be negative: the cast would
// turn it into a huge size.
std::vector<ItemHead> tucked(int times) {
    const auto head = PreviewData::head("OpenAI API key", PanelStates::now());
    if (!head) return {};
    return std::vector<ItemHead>(static_cast<std::size_t>(times), *head);
}

std::optional<PasswordStrength> strengthOf(std::int64_t characters, std::int64_t bits) {
    PasswordStrength s;
    s.characters = characters;
    s.bits = bits;
    return s;
}

// `typed` holds counts, not text; in meter() the count equals strength.characters. The suggestion,
// when there is one, is `phrase`.
std::shared_ptr<PasswordModel> make(PasswordMode mode, std::vector<std::int64_t> typed, bool suggestion,
                                    std::optional<PasswordStrength> strength) {
    return std::make_shared<PasswordModel>(mode, std::move(typed),
                                           suggestion ? std::optional(SecretBytes(phrase)) : std::nullopt, strength);
}

}  // namespace

const std::vector<Stem>& noticeStems() {
    static const std::vector<Stem> stems = {
        {"hud-copied", Language::en},        {"hud-code", Language::en},         {"hud-copied-ko", Language::ko},
        {"hud-copied-long", Language::en},   {"hud-copied-long-ko", Language::ko}, {"hud-env-long-ko", Language::ko},
        {"hud-code-ko", Language::ko},       {"toast-tucked", Language::en},     {"toast-tucked-n", Language::en},
        {"toast-tucked-ko", Language::ko}};
    return stems;
}

const std::vector<MeterSample>& meter() {
    // Length alone does not set the bits: "easy" has 16 characters and 18 bits, "enough" has 15
    // and 61.
    static const std::vector<MeterSample> samples = {{"empty", 0, {0, 0}},
                                                     {"short", 9, {9, 40}},
                                                     {"easy", 16, {16, 18}},
                                                     {"enough", 15, {15, 61}},
                                                     {"strong", 22, {22, 118}}};
    return samples;
}

const std::vector<Stem>& sheetStems() {
    static const std::vector<Stem> stems = [] {
        std::vector<Stem> s = {{"reveal-key"}, {"reveal-codes"}, {"reveal-note"}, {"password-add"}, {"password-change"}};
        // Five fixed stems, one for each meter row and the twelve below make 22; a new row in
        // meter() adds a sheet by itself.
        for (const MeterSample& m : meter()) s.push_back({"password-own-" + m.name});
        for (const char* name : {"password-own-easy-refused", "recoverykey-replace", "recoverykey-replace-ko",
                                 "password-own-easy-ko", "password-remove", "password-confirm", "password-enter",
                                 "recoverykey-enter", "password-add-ko", "edit-value", "edit-note", "recoverykey"}) {
            const std::string stem = name;
            s.push_back({stem, stem.ends_with("-ko") ? Language::ko : Language::en});
        }
        return s;
    }();
    return stems;
}

SecretBytes recoveryKey() {
    std::string key;
    for (std::uint64_t k = 0; k < 6; ++k) {
        // The dash goes before every group but the first: 6 groups of 4 are 24 characters, and 5
        // dashes make 29.
        if (k) key += '-';
        key += PreviewValues::make("", 4, recoveryKeySeed + k, keyAlphabet);
    }
    SecretBytes out{std::string_view(key)};
    return out;
}

std::optional<Hud> hud(const std::string& stem) {
    // The language follows from the ending here but is written out by hand in noticeStems(), so
    // the two must agree for a stem.
    const Words words(stem.ends_with("-ko") ? Language::ko : Language::en);
    if (stem == "hud-copied" || stem == "hud-copied-ko")
        return Hud{words.cut(WordKey::hudCopied, {{"name", "Stripe live secret"}}, {"name"}), 22, 30, false};
    if (stem == "hud-copied-long") return Hud{words.cut(WordKey::hudCopied, {{"name", longTitle}}, {"name"}), 22, 30, false};
    if (stem == "hud-copied-long-ko")
        return Hud{words.cut(WordKey::hudCopied, {{"name", longTitleKo}}, {"name"}), 22, 30, false};
    if (stem == "hud-env-long-ko")
        return Hud{words.cut(WordKey::hudCopiedEnv, {{"name", longTitle}, {"env", longEnvName}}, {"name", "env"}), 22,
                   30, false};
    // The code HUD stands at the full 30 of 30 and sets markUsed, while the copied ones stand at
    // 22 of 30.
    if (stem == "hud-code" || stem == "hud-code-ko")
        return Hud{words.cut(WordKey::hudCopiedCode, {{"i", "3"}, {"n", "16"}}, {}), 30, 30, true};
    return std::nullopt;
}

std::optional<Toast> toast(const std::string& stem) {
    if (stem == "toast-tucked") return Toast{tucked(1), true, app("com.apple.Notes", "Notes"), Language::en};
    if (stem == "toast-tucked-n") return Toast{tucked(3), true, app("com.apple.Safari", "Safari"), Language::en};
    if (stem == "toast-tucked-ko") return Toast{tucked(1), true, app("com.apple.Notes", "메모"), Language::ko};
    return std::nullopt;
}

std::shared_ptr<PasswordModel> passwordModel(const std::string& stem) {
    const Words en(Language::en);
    if (stem == "password-add" || stem == "password-add-ko") return make(PasswordMode::add, {}, true, std::nullopt);
    if (stem == "password-change") {
        // The two counts differ, 16 against 15, to fit the mismatch error set below.
        auto m = make(PasswordMode::change, {16, 15}, false, strengthOf(16, 61));
        m->setOwnPassword(true);
        m->setError(en.t(WordKey::pwMismatch));
        return m;
    }
    for (const MeterSample& s : meter()) {
        // The name is compared whole, so "password-own-easy-refused" and "password-own-easy-ko"
        // pass through this loop and reach their own branches below.
        if (stem == "password-own-" + s.name) {
            auto m = make(PasswordMode::add, {s.typed, 0}, true, s.strength);
            m->setOwnPassword(true);
            return m;
        }
    }
    if (stem == "password-own-easy-refused") {
        // Both entries hold 16, so the refusal shown goes with the 18 bits and not with a
        // mismatch.
        auto m = make(PasswordMode::add, {16, 16}, true, strengthOf(16, 18));
        m->setOwnPassword(true);
        m->setError(en.t(WordKey::pwRefusedWeak));
        return m;
    }
    if (stem == "recoverykey-replace" || stem == "recoverykey-replace-ko") {
        auto m = make(PasswordMode::enterRecoveryKey, {}, false, std::nullopt);
        m->setConfirmReplace(true);
        return m;
    }
    if (stem == "password-own-easy-ko") {
        auto m = make(PasswordMode::add, {16, 0}, true, strengthOf(16, 18));
        m->setOwnPassword(true);
        return m;
    }
    if (stem == "password-remove") return make(PasswordMode::remove, {10}, false, std::nullopt);
    if (stem == "password-confirm") return make(PasswordMode::confirm, {14}, false, std::nullopt);
    if (stem == "password-enter") return make(PasswordMode::enter, {16}, false, std::nullopt);
    if (stem == "recoverykey-enter") return make(PasswordMode::enterRecoveryKey, {0}, false, std::nullopt);
    return nullptr;
}

std::optional<Sample> sample(const std::string& stem) {
    // Moves head and value out of the found thing. A title that PreviewData lacks gives nullopt,
    // so the branches below check `s` before they set its extra fields.
    const auto take = [](const char* title) -> std::optional<Sample> {
        auto t = thing(title);
        if (!t) return std::nullopt;
        Sample s;
        s.head = std::move(t->first);
        s.value = std::move(t->second);
        return s;
    };
    std::optional<Sample> s;
    if (stem == "reveal-key") {
        s = take("Stripe live secret");
        if (s) s->secondsLeft = 8;
    } else if (stem == "reveal-codes") {
        s = take("GitHub recovery codes");
        if (s) s->secondsLeft = 6;
    } else if (stem == "reveal-note") {
        s = take("Muse .env block");
        if (s) s->secondsLeft = 9;
    } else if (stem == "edit-value") {
        s = take("OpenAI API key");
        if (s) s->typed = 51;
    } else if (stem == "edit-note") {
        s = take("Muse .env block");
        if (s) s->noteText = true;
    }
    return s;
}

}  // namespace morvane::SheetStates
