#pragma once
// The password sheet's flows and the observable state of one showing. The
// model holds no typed text: that stays in the sheet's fields. The only
// secret-derived text it carries is the suggested passphrase, as display
// text in a buffer that the controller wipes when the flow ends.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Socket/PasswordAction.h"
#include "PouchUI/Core/Sheets/SheetObservers.h"
#include "PouchUI/Core/Words/WordKey.h"
#include "model/PasswordStrength.h"
#include "model/SecretBytes.h"

namespace morvane {

enum class PasswordMode { add, change, remove, confirm, enter, enterRecoveryKey };

PasswordMode passwordMode(PasswordAction action);

class PasswordModel {
public:
    static constexpr std::int64_t minimum = 12;

    PasswordModel(PasswordMode action, std::vector<std::int64_t> typed, std::optional<SecretBytes> suggestion,
                  std::optional<PasswordStrength> strength);

    SheetObservers& observers() { return observers_; }

    PasswordMode action() const { return action_; }
    const std::optional<std::string>& error() const { return error_; }
    bool busy() const { return busy_; }
    const std::vector<std::int64_t>& typed() const { return typed_; }
    // The suggested passphrase as display text; shares the controller's buffer.
    const std::optional<SecretBytes>& suggestion() const { return suggestion_; }
    bool ownPassword() const { return ownPassword_; }
    const std::optional<PasswordStrength>& strength() const { return strength_; }
    bool confirmReplace() const { return confirmReplace_; }

    void setAction(PasswordMode v) { sheetSet(action_, v, observers_); }
    void setError(std::optional<std::string> v) { sheetSet(error_, std::move(v), observers_); }
    void setBusy(bool v) { sheetSet(busy_, v, observers_); }
    // Buffers compare by identity: a new buffer always tells.
    void setSuggestion(std::optional<SecretBytes> v);
    void setOwnPassword(bool v) { sheetSet(ownPassword_, v, observers_); }
    void setStrength(std::optional<PasswordStrength> v) { sheetSet(strength_, v, observers_); }
    void setConfirmReplace(bool v) { sheetSet(confirmReplace_, v, observers_); }

    bool offersSuggestion() const;
    bool showsSuggestion() const;
    bool showsMeter() const;
    bool showsFields() const;
    std::vector<WordKey> fields() const;

private:
    SheetObservers observers_;
    PasswordMode action_;
    std::optional<std::string> error_;
    bool busy_ = false;
    std::vector<std::int64_t> typed_;
    std::optional<SecretBytes> suggestion_;
    bool ownPassword_ = false;
    std::optional<PasswordStrength> strength_;
    bool confirmReplace_ = false;
};

// The strength meter: filled segments of four for a level.
int strengthMeterFilled(PasswordStrength::Level level);
// Whether the level is drawn in the warning colour.
bool strengthMeterWarns(PasswordStrength::Level level);

}  // namespace morvane
