#pragma once
// Runs the password sheet in one of its six flows: makes the model and the
// fields, offers a suggested passphrase, measures what is typed, checks a
// new password (length, then strength, then the second field), calls the
// pouch for the flow, shows its refusal in the sheet and hands the end of
// the flow to the caller that waits for it. One flow at a time.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Sheets/PasswordModel.h"
#include "PouchUI/Core/Sheets/SheetWindow.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "model/PouchService.h"

namespace morvane {

// What a refused service call does to the sheet.
struct PasswordFailure {
    enum class Kind { clearError, showText, confirmReplace };
    Kind kind = Kind::showText;
    std::string text;  // for showText, in the flow's language
};

// The error mapping of a submitted flow (not of the key replacement).
PasswordFailure passwordFailure(PasswordMode mode, std::exception_ptr error, Language language);
// The error mapping of the key replacement.
PasswordFailure replaceFailure(std::exception_ptr error, Language language);

// The check of a new password of one's own: the refusal's key, or none.
std::optional<WordKey> newPasswordRefusal(const PasswordStrength& strength, const SecretBytes& first,
                                          const SecretBytes& again);

class PasswordController {
public:
    PasswordController(std::shared_ptr<SheetWindow> sheet, Executor& main);
    ~PasswordController();
    PasswordController(const PasswordController&) = delete;
    PasswordController& operator=(const PasswordController&) = delete;

    Task<void> run(PasswordAction action, PouchService& service, Language language);
    // The typed password; the caller wipes it. cancelled when dismissed.
    Task<SecretBytes> confirm(Language language);
    Task<void> enterRecoveryKey(PouchService& service, Language language);
    // A value only in mode confirm; busy while another flow waits.
    Task<std::optional<SecretBytes>> present(PasswordMode mode, PouchService* service, Language language);

    // Return in a field: submits on the main executor.
    void enter();
    Task<void> submit();
    void typingChanged();
    void switchSuggestion();
    void anotherSuggestion();

    bool visible() const { return sheet_->visible(); }
    void close() { sheet_->close(); }

    const std::shared_ptr<PasswordModel>& model() const { return model_; }
    const std::vector<std::shared_ptr<SheetField>>& fields() const { return fields_; }
    bool waiting() const { return continuation_.has_value(); }

private:
    using Outcome = std::optional<SecretBytes>;
    Task<void> perform(PasswordMode mode, PouchService& service, SecretBytes value);
    Task<void> replaceKey();
    void finish(std::optional<SecretBytes> value, std::exception_ptr error);
    void complete(std::optional<SecretBytes> value);
    void sheetClosed();
    void setSuggested(std::optional<SecretBytes> suggested);
    void showError(const std::string& text);

    std::shared_ptr<SheetWindow> sheet_;
    Executor& main_;
    std::vector<std::shared_ptr<SheetField>> fields_;
    std::optional<CompletionSource<Outcome>> continuation_;
    std::shared_ptr<PasswordModel> model_;
    PouchService* service_ = nullptr;
    Language language_ = Language::en;
    std::optional<SecretBytes> suggested_;
    std::optional<SecretBytes> suggestedShown_;
    std::optional<SecretBytes> pendingWords_;
    std::uint64_t flow_ = 0;
    std::shared_ptr<PasswordController*> self_;
};

}  // namespace morvane
