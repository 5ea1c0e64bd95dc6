#pragma once
// The login-password prompt that confirms presence, as one showing of it
// goes: asking, checking a typed password, showing why the last one failed,
// and its end. A wrong password (or one the account's rules refuse) leaves
// the prompt open for another try; the third failure ends it as cancelled.
// A password is checked only when something was typed and no check runs.
// The model holds no typed text; the field does.
//
// The texts a person reads come from the words table: the title, the
// reason as a sentence (the item's name in quotes), the line naming whose
// password is asked, and the error line with what the checking system
// said.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "PouchCore/Ports/PasswordPrompter.h"
#include "PouchUI/Core/Sheets/SheetObservers.h"
#include "model/Language.h"

namespace morvane {

enum class PresencePhase { asking, checking, failed, ended };
enum class PresenceEnding { confirmed, cancelled, unavailable };

class PresencePrompt {
public:
    static constexpr int maxFailures = 3;

    PresencePrompt(std::string reason, std::string user) : reason_(std::move(reason)), user_(std::move(user)) {}

    SheetObservers& observers() { return observers_; }
    const std::string& reason() const { return reason_; }
    const std::string& user() const { return user_; }
    PresencePhase phase() const { return phase_; }
    int failures() const { return failures_; }
    // The last check that failed; kept while the next one runs.
    const std::optional<PasswordCheck>& lastFailure() const { return lastFailure_; }
    const std::optional<PresenceEnding>& ending() const { return ending_; }

    // The owner asked to check what is typed: true when a check starts now
    // (something was typed, no check runs, the prompt has not ended).
    bool submit(bool typedNothing);
    // What the check found: a match ends the prompt as confirmed, a check
    // that could not run as unavailable; any other outcome is a failure,
    // and the third ends it as cancelled.
    void checked(PasswordCheck check);
    // The owner cancelled (or the prompt went away): ends it unless it ended.
    void cancel();

private:
    void end(PresenceEnding ending);

    SheetObservers observers_;
    std::string reason_;
    std::string user_;
    PresencePhase phase_ = PresencePhase::asking;
    int failures_ = 0;
    std::optional<PasswordCheck> lastFailure_;
    std::optional<PresenceEnding> ending_;
};

struct PresencePromptText {
    std::string title;
    std::string reason;
    std::string passwordLine;
    std::string fieldLabel;
    std::string confirm;
    std::string cancel;
    // Why the last password failed, and what the checking system said.
    std::optional<std::string> error;
    std::vector<std::string> details;
};

PresencePromptText presencePromptText(const PresencePrompt& prompt, Language language);

// The reason phrase as the prompt's sentence: the phrase inside its
// sentence with the item's name, when the phrase was made from a named
// reason of the words table (in either language), put in quotes.
std::string presenceReasonSentence(std::string_view reason, Language language);

}  // namespace morvane
