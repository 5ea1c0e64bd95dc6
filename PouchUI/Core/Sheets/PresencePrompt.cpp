/*
 * Moves a presence prompt through its phases and turns its state into the texts a person reads.
 * submit enters the checking phase, the owner then hands the outcome to checked, and that either
 * ends the prompt or opens it for another try, with observers told after each step.
 * presencePromptText only reads the prompt, and it sanitizes the reason, the user and the messages
 * before using them.
 */
#include "PouchUI/Core/Sheets/PresencePrompt.h"

#include "PouchUI/Core/Words/Words.h"
#include "PouchUI/Core/Words/WordsTable.h"

namespace morvane {

// Starts from asking or from failed; a refused call changes nothing and notifies nobody.
bool PresencePrompt::submit(bool typedNothing) {
    if (typedNothing || phase_ == PresencePhase::checking || phase_ == PresencePhase::ended) return false;
    phase_ = PresencePhase::checking;
    observers_.notify();
    return true;
}

void PresencePrompt::checked(PasswordCheck check) {
    // A result that comes in after cancel is dropped here, so an ended prompt can't turn into a
    // confirmed one.
    if (phase_ != PresencePhase::checking) return;
    switch (check.verdict) {
        case PasswordCheck::Verdict::matched: end(PresenceEnding::confirmed); return;
        case PasswordCheck::Verdict::unavailable: end(PresenceEnding::unavailable); return;
        case PasswordCheck::Verdict::wrong:
        case PasswordCheck::Verdict::locked:
        case PasswordCheck::Verdict::expired: break;
    }
    // locked and expired count like wrong. With maxFailures at 3, counts 1 and 2 lead to failed
    // and count 3 ends the prompt. The check is stored before either notification, so observers
    // can already read it.
    ++failures_;
    lastFailure_ = std::move(check);
    if (failures_ >= maxFailures) {
        end(PresenceEnding::cancelled);
        return;
    }
    phase_ = PresencePhase::failed;
    observers_.notify();
}

void PresencePrompt::cancel() {
    // The guard keeps the first ending: a cancel after a match leaves it confirmed.
    if (phase_ != PresencePhase::ended) end(PresenceEnding::cancelled);
}

void PresencePrompt::end(PresenceEnding ending) {
    // Both fields are set before the notification, so an observer that sees ended also finds the
    // ending.
    phase_ = PresencePhase::ended;
    ending_ = ending;
    observers_.notify();
}

namespace {

// The reasons that name an item, in the order of the words table.
constexpr WordKey kNamedReasons[] = {
    WordKey::reasonCopy,        WordKey::reasonCopyEnv, WordKey::reasonCopyAccount, WordKey::reasonReveal,
    WordKey::reasonNextCode,    WordKey::reasonSave,    WordKey::reasonUnlockCopy,  WordKey::reasonReplace,
    WordKey::reasonEdit,        WordKey::reasonPreview, WordKey::reasonUnlockTuckIn,
};

constexpr std::string_view kName = "{name}";

// The phrase with the name in quotes, when it is one of the named reasons
// filled in; the longest matching text around the name wins, so "copy the
// account of {name}" is preferred to "copy {name}".
std::optional<std::string> quotingName(std::string_view reason) {
    std::optional<std::string> best;
    std::size_t bestFixed = 0;
    for (WordKey key : kNamedReasons) {
        const WordRow& row = wordRow(key);
        for (std::string_view text : {row.en, row.ko}) {
            const std::size_t at = text.find(kName);
            if (at == std::string_view::npos) continue;
            const std::string_view before = text.substr(0, at);
            const std::string_view after = text.substr(at + kName.size());
            const std::size_t fixed = before.size() + after.size();
            // The strict size test demands at least one character of name and keeps prefix and
            // suffix from overlapping. For "copy {name}", fixed is 5, so "copy mail" (9
            // characters) yields the 4 from position 5, "mail".
            if (reason.size() <= fixed || !reason.starts_with(before) || !reason.ends_with(after)) continue;
            // "copy the account of mail" also fits "copy {name}" with fixed 5, which would quote
            // "the account of mail"; the longer phrase has fixed 20 and wins whichever comes
            // first. On a tie the earlier match stays.
            if (best && fixed <= bestFixed) continue;
            const std::string_view name = reason.substr(before.size(), reason.size() - fixed);
            best = std::string(before) + "\u201C" + std::string(name) + "\u201D" + std::string(after);
            bestFixed = fixed;
        }
    }
    return best;
}

// A wrong verdict that carries messages is worded as a refusal, one without them as a plain wrong
// password.
WordKey failureKey(const PasswordCheck& check) {
    switch (check.verdict) {
        case PasswordCheck::Verdict::locked: return WordKey::presenceLocked;
        case PasswordCheck::Verdict::expired: return WordKey::presenceExpired;
        default: return check.messages.empty() ? WordKey::presenceWrong : WordKey::presenceRefused;
    }
}

}  // namespace

std::string presenceReasonSentence(std::string_view reason, Language language) {
    const std::string cleaned = Words::sanitize(reason);
    // A reason that fits no named phrase goes into the sentence unquoted.
    const std::string phrase = quotingName(cleaned).value_or(cleaned);
    return Words(language).t(WordKey::presenceReason, {{"reason", phrase}});
}

PresencePromptText presencePromptText(const PresencePrompt& prompt, Language language) {
    const Words words(language);
    const std::string user = Words::sanitize(prompt.user());
    PresencePromptText text;
    text.title = words.t(WordKey::presenceTitle);
    text.reason = presenceReasonSentence(prompt.reason(), language);
    text.passwordLine = words.t(WordKey::presenceUser, {{"user", user}});
    text.fieldLabel = words.t(WordKey::presenceField);
    text.confirm = words.t(WordKey::presenceConfirm);
    text.cancel = words.t(WordKey::pwCancel);
    if (const auto& failure = prompt.lastFailure()) {
        text.error = words.t(failureKey(*failure), {{"user", user}});
        for (const std::string& message : failure->messages) {
            std::string cleaned = Words::sanitize(message);
            // A message with nothing left after cleaning is skipped, so details holds no blank
            // entries.
            if (!cleaned.empty()) text.details.push_back(std::move(cleaned));
        }
    }
    return text;
}

}  // namespace morvane
