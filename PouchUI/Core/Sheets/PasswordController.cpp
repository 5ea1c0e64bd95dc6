/*
 * Drives the password and recovery key sheet for all its modes, one flow at a time. present()
 * builds the model and fields, shows the sheet and waits; submit() gathers the typed texts, checks
 * them and calls the service through perform(). Success goes through complete(), which resumes the
 * waiter and closes the sheet, while a failure is turned into a model change that leaves the sheet
 * open for another try. A recovery key that needs a further confirmation takes a second step
 * through replaceKey(). Secrets are held in short-lived copies that are wiped as each step ends,
 * and flow_ keeps a late result away from a newer flow.
 */
#include "PouchUI/Core/Sheets/PasswordController.h"

#include "PouchUI/Core/Sheets/SheetText.h"
#include "PouchUI/Core/Words/Words.h"

namespace morvane {
namespace {

void wipeAll(std::vector<SecretBytes>& texts) {
    for (auto& t : texts) t.wipe();
}

// The callback locks a weak pointer to the self_ cell and does nothing once the destructor has
// reset it, so the sheet and its fields may keep callbacks longer than the controller lives.
template <class Fn>
auto weakly(const std::shared_ptr<PasswordController*>& self, Fn fn) {
    return [weak = std::weak_ptr<PasswordController*>(self), fn] {
        if (auto s = weak.lock()) fn(**s);
    };
}

}  // namespace

// Rethrows the stored error to sort it by type. authFailed gets wording that fits the mode, even
// if the error carries its own message; other codes prefer that message and fall back to the
// generic text. Cancelled just clears the shown error, as the user chose to stop.
PasswordFailure passwordFailure(PasswordMode mode, std::exception_ptr error, Language language) {
    const Words words(language);
    try {
        std::rethrow_exception(error);
    } catch (const PouchError& e) {
        switch (e.code) {
            case PouchError::Code::cancelled: return {PasswordFailure::Kind::clearError, {}};
            case PouchError::Code::authFailed:
                return {PasswordFailure::Kind::showText,
                        words.t(mode == PasswordMode::enterRecoveryKey ? WordKey::rkWrong : WordKey::pwWrong)};
            case PouchError::Code::confirmNeeded:
                // Only the recovery key mode has a second step to offer. In other modes this code
                // is shown as an ordinary message.
                if (mode == PasswordMode::enterRecoveryKey) return {PasswordFailure::Kind::confirmReplace, {}};
                break;
            default: break;
        }
        if (e.message) return {PasswordFailure::Kind::showText, e.message->text(language)};
        return {PasswordFailure::Kind::showText, words.t(WordKey::errGeneric)};
    } catch (...) {
        return {PasswordFailure::Kind::showText, words.t(WordKey::errGeneric)};
    }
}

// Used once the replacement has been confirmed, so unlike passwordFailure it has no confirmReplace
// result: a repeated confirmNeeded is shown as text instead of asking again.
PasswordFailure replaceFailure(std::exception_ptr error, Language language) {
    const Words words(language);
    try {
        std::rethrow_exception(error);
    } catch (const PouchError& e) {
        if (e.code == PouchError::Code::cancelled) return {PasswordFailure::Kind::clearError, {}};
        if (e.message) return {PasswordFailure::Kind::showText, e.message->text(language)};
        return {PasswordFailure::Kind::showText, words.t(WordKey::errGeneric)};
    } catch (...) {
        return {PasswordFailure::Kind::showText, words.t(WordKey::errGeneric)};
    }
}

// The order decides which single reason is shown: length, then strength, then the repeat. A
// password that is both too short and repeated wrongly is refused as too short; the mismatch
// appears once the first two checks pass.
std::optional<WordKey> newPasswordRefusal(const PasswordStrength& strength, const SecretBytes& first,
                                          const SecretBytes& again) {
    if (strength.characters < PasswordStrength::minimumCharacters) return WordKey::pwTooShort;
    if (strength.bits < PasswordStrength::minimumBits) return WordKey::pwRefusedWeak;
    if (!first.equalBytes(again)) return WordKey::pwMismatch;
    return std::nullopt;
}

PasswordController::PasswordController(std::shared_ptr<SheetWindow> sheet, Executor& main)
    : sheet_(std::move(sheet)), main_(main), self_(std::make_shared<PasswordController*>(this)) {
    sheet_->onClose = weakly(self_, [](PasswordController& c) { c.sheetClosed(); });
}

PasswordController::~PasswordController() {
    // The handles expire before the sheet closes, so sheetClosed() cannot run on a half-destroyed
    // controller. The explicit finish() then cancels a waiting flow.
    self_.reset();
    sheet_->onClose = nullptr;
    sheet_->close();
    finish(std::nullopt, std::make_exception_ptr(PouchError(PouchError::Code::cancelled)));
}

Task<void> PasswordController::run(PasswordAction action, PouchService& service, Language language) {
    auto value = co_await present(passwordMode(action), &service, language);
    if (value) value->wipe();
}

// Needs no service: submit() returns the typed text itself instead of acting on it. The caller
// receives the secret and has to wipe it.
Task<SecretBytes> PasswordController::confirm(Language language) {
    auto value = co_await present(PasswordMode::confirm, nullptr, language);
    if (!value) throw PouchError(PouchError::Code::cancelled);
    co_return std::move(*value);
}

Task<void> PasswordController::enterRecoveryKey(PouchService& service, Language language) {
    auto value = co_await present(PasswordMode::enterRecoveryKey, &service, language);
    if (value) value->wipe();
}

// Keeps two forms of a suggestion: the bytes that are submitted and a decoded text for display.
// Both old forms are wiped before they are replaced, and the model is updated in the same step so
// that the sheet shows what submit() would use. Passing none withdraws the suggestion.
void PasswordController::setSuggested(std::optional<SecretBytes> suggested) {
    if (suggested_) suggested_->wipe();
    if (suggestedShown_) suggestedShown_->wipe();
    suggested_ = std::move(suggested);
    suggestedShown_.reset();
    if (suggested_) suggestedShown_ = sheetDecodeLossy(*suggested_);
    if (model_) model_->setSuggestion(suggestedShown_);
}

Task<std::optional<SecretBytes>> PasswordController::present(PasswordMode mode, PouchService* service,
                                                             Language language) {
    if (continuation_) throw PouchError(PouchError::Code::busy);
    // Raised before anything is set up, so a service call still running from a closed flow sees a
    // different number when it ends.
    ++flow_;
    model_ = std::make_shared<PasswordModel>(mode, std::vector<std::int64_t>{}, std::nullopt, std::nullopt);
    service_ = service;
    language_ = language;
    if (mode == PasswordMode::add || mode == PasswordMode::change) {
        // Needs model_ to be in place, because setSuggested() passes the display text on to it.
        setSuggested(service ? service->suggestedPassword() : std::nullopt);
        // Without a suggestion the sheet starts with typing; with one, the suggestion is shown
        // first and no field takes the focus below.
        model_->setOwnPassword(!model_->suggestion().has_value());
        model_->setStrength(PasswordStrength{0, 0});
    }
    const Words words(language);
    fields_.clear();
    for (const WordKey key : model_->fields()) {
        auto field = sheet_->makeField(
            mode == PasswordMode::enterRecoveryKey ? SheetFieldKind::recoveryKey : SheetFieldKind::secure, words.t(key));
        field->onEnter = weakly(self_, [](PasswordController& c) { c.enter(); });
        fields_.push_back(std::move(field));
    }
    PasswordSheet body;
    body.model = model_;
    body.fields = fields_;
    body.onCancel = weakly(self_, [](PasswordController& c) { c.close(); });
    body.onSubmit = weakly(self_, [](PasswordController& c) { c.enter(); });
    body.onAnother = weakly(self_, [](PasswordController& c) { c.anotherSuggestion(); });
    body.onSwitch = weakly(self_, [](PasswordController& c) { c.switchSuggestion(); });
    sheet_->show(language, std::move(body));
    if (!model_->showsSuggestion() && !model_->confirmReplace() && !fields_.empty()) sheet_->focus(*fields_.front());
    // Strength is judged on the first field alone, so the repeat field gets no change handler.
    if ((mode == PasswordMode::add || mode == PasswordMode::change) && !fields_.empty())
        fields_.front()->onChanged = weakly(self_, [](PasswordController& c) { c.typingChanged(); });
    continuation_.emplace(main_);
    // A copy is awaited because finish() empties continuation_ before it resumes the waiter.
    const auto waiter = *continuation_;
    co_return co_await waiter;
}

void PasswordController::enter() {
    // The task starts on a later turn: it submits only if this controller
    // is still there then.
    auto submitIfAlive = [](std::weak_ptr<PasswordController*> weak) -> Task<void> {
        if (auto self = weak.lock()) co_await (*self)->submit();
    };
    spawn(main_, submitIfAlive(self_));
}

void PasswordController::showError(const std::string& text) {
    model_->setError(text);
    sheet_->resize();
}

// Takes copies of the typed texts, and the paths out of the function wipe them. Local handles to
// the model and the service's result are used after the await, since the members may by then
// belong to another flow.
Task<void> PasswordController::submit() {
    const auto model = model_;
    if (!model || model->busy()) co_return;
    if (model->confirmReplace()) {
        co_await replaceKey();
        co_return;
    }
    std::vector<SecretBytes> texts;
    for (const auto& field : fields_) texts.push_back(field->text());
    // finish() empties fields_, so a late Enter can find no texts; one empty entry keeps texts[0]
    // valid.
    if (texts.empty()) texts.emplace_back();
    const PasswordMode mode = model->action();
    if (mode == PasswordMode::confirm) {
        // An empty confirmation is ignored and the sheet stays open. The text is copied before
        // wipeAll() so that the returned secret survives it.
        if (texts[0].count() > 0) {
            SecretBytes typed = texts[0].copy();
            wipeAll(texts);
            complete(std::move(typed));
        }
        wipeAll(texts);
        co_return;
    }
    if (!service_) {
        wipeAll(texts);
        co_return;
    }
    PouchService& service = *service_;
    std::optional<SecretBytes> value;
    switch (mode) {
        case PasswordMode::enterRecoveryKey: {
            // Surrounding white space is dropped from a recovery key, so an entry of blanks counts
            // as empty and is not sent. Passwords in the other modes are taken exactly as typed.
            SecretBytes trimmed = sheetTrimmed(texts[0]);
            if (trimmed.count() > 0) value = std::move(trimmed);
            break;
        }
        case PasswordMode::remove:
        case PasswordMode::enter:
            if (texts[0].count() > 0) value = texts[0].copy();
            break;
        case PasswordMode::add:
        case PasswordMode::change:
            // Both conditions matter: a suggestion is kept while the user types an own password,
            // and must not be submitted then. A suggestion skips the strength and repeat checks,
            // as there is no typed text to compare.
            if (model->showsSuggestion() && suggested_) {
                value = suggested_->copy();
            } else {
                const PasswordStrength strength = service.passwordStrength(texts[0]);
                model->setStrength(strength);
                const SecretBytes again = texts.size() > 1 ? texts[1] : SecretBytes();
                if (const auto refusal = newPasswordRefusal(strength, texts[0], again)) {
                    wipeAll(texts);
                    showError(Words(language_).t(*refusal));
                    co_return;
                }
                value = texts[0].copy();
            }
            break;
        case PasswordMode::confirm: break;
    }
    wipeAll(texts);
    if (!value) co_return;

    const std::uint64_t flow = flow_;
    const Language language = language_;
    std::weak_ptr<PasswordController*> weak = self_;
    // Busy makes submit() return at once, so a second Enter cannot start another service call for
    // this model.
    model->setBusy(true);
    ++sheet_->held;
    std::exception_ptr error;
    try {
        // perform() gets a copy of its own to wipe, and the one held here is wiped below whether
        // the call succeeds or throws.
        co_await perform(mode, service, value->copy());
    } catch (...) {
        error = std::current_exception();
    }
    value->wipe();
    // Checked before any member is used: the controller may have been destroyed during the await.
    if (weak.expired()) co_return;
    sheet_->release();
    if (flow != flow_) {
        // A late end of a flow that was closed and followed by another: it
        // neither resumes, closes nor changes the new flow.
        model->setBusy(false);
        co_return;
    }
    if (!error) {
        complete(std::nullopt);
        model->setBusy(false);
        co_return;
    }
    const PasswordFailure failure = passwordFailure(mode, error, language);
    switch (failure.kind) {
        case PasswordFailure::Kind::clearError: model->setError(std::nullopt); break;
        case PasswordFailure::Kind::showText: model->setError(failure.text); break;
        case PasswordFailure::Kind::confirmReplace: {
            if (pendingWords_) pendingWords_->wipe();
            // The submitted copy is already wiped, so the key is read from the field again and
            // kept for replaceKey() before the fields are cleared. If the sheet was closed during
            // the call, fields_ is empty and an empty value is kept.
            pendingWords_ = fields_.empty() ? SecretBytes() : sheetTrimmed(fields_.front()->text());
            for (const auto& field : fields_) field->clear();
            model->setConfirmReplace(true);
            model->setError(std::nullopt);
            break;
        }
    }
    sheet_->resize();
    model->setBusy(false);
}

// Maps the mode to its service call; adding and changing share setPassword. Confirm has no call,
// since submit() finishes that mode before it gets here.
Task<void> PasswordController::perform(PasswordMode mode, PouchService& service, SecretBytes value) {
    switch (mode) {
        case PasswordMode::add:
        case PasswordMode::change: co_await service.setPassword(value); break;
        case PasswordMode::remove: co_await service.removePassword(value); break;
        case PasswordMode::enter: co_await service.openWithPassword(value); break;
        case PasswordMode::enterRecoveryKey: co_await service.openWithRecoveryKey(value); break;
        case PasswordMode::confirm: break;
    }
    value.wipe();
}

// The second step for a recovery key, reached from submit() while the model asks for confirmation.
// It resends the kept words with the replacing flag set. After a failure pendingWords_ and
// confirmReplace stay as they are, so submitting again repeats this step without retyping the key.
Task<void> PasswordController::replaceKey() {
    const auto model = model_;
    if (!model || !service_ || !pendingWords_) co_return;
    const std::uint64_t flow = flow_;
    const Language language = language_;
    std::weak_ptr<PasswordController*> weak = self_;
    SecretBytes words = pendingWords_->copy();
    model->setBusy(true);
    ++sheet_->held;
    std::exception_ptr error;
    try {
        co_await service_->openWithRecoveryKey(words, true);
    } catch (...) {
        error = std::current_exception();
    }
    words.wipe();
    if (weak.expired()) co_return;
    sheet_->release();
    // The same late-end rule as in submit(): if flow 3 started while flow 2 was waiting, flow 2
    // just frees its own model.
    if (flow != flow_) {
        model->setBusy(false);
        co_return;
    }
    if (!error) {
        complete(std::nullopt);
        model->setBusy(false);
        co_return;
    }
    const PasswordFailure failure = replaceFailure(error, language);
    model->setError(failure.kind == PasswordFailure::Kind::showText ? std::optional(failure.text) : std::nullopt);
    sheet_->resize();
    model->setBusy(false);
}

void PasswordController::typingChanged() {
    if (!model_ || fields_.empty() || model_->showsSuggestion()) return;
    if (model_->action() != PasswordMode::add && model_->action() != PasswordMode::change) return;
    SecretBytes typed = fields_.front()->text();
    // The service's own measure is used when there is one, the same that submit() checks, so the
    // strength shown while typing agrees with the later decision.
    model_->setStrength(service_ ? service_->passwordStrength(typed) : PasswordStrength::estimate(typed));
    if (model_->error()) model_->setError(std::nullopt);
    sheet_->resize();
    typed.wipe();
}

void PasswordController::switchSuggestion() {
    if (!model_ || model_->busy()) return;
    if (model_->action() != PasswordMode::add && model_->action() != PasswordMode::change) return;
    if (model_->showsSuggestion()) {
        model_->setOwnPassword(true);
        // Text already in the field was not measured while the suggestion showed, so its strength
        // is worked out now.
        typingChanged();
    } else {
        // An earlier suggestion is reused if there is one. If the service has none to give either,
        // the function returns below and typing goes on unchanged.
        if (!suggested_ && service_) {
            if (auto fresh = service_->suggestedPassword()) setSuggested(std::move(fresh));
        }
        if (!model_->suggestion()) return;
        model_->setOwnPassword(false);
        // Typed texts are dropped when the suggestion takes over, so they do not linger in fields
        // that are no longer used.
        for (const auto& field : fields_) field->clear();
        model_->setStrength(PasswordStrength{0, 0});
    }
    model_->setError(std::nullopt);
    sheet_->resize();
    if (!model_->showsSuggestion() && !model_->confirmReplace() && !fields_.empty()) sheet_->focus(*fields_.front());
}

void PasswordController::anotherSuggestion() {
    if (!model_ || !model_->showsSuggestion() || !service_) return;
    // When the service returns none, the current suggestion stays in place.
    if (auto fresh = service_->suggestedPassword()) setSuggested(std::move(fresh));
}

// The shared end of a flow: it detaches the field handlers, wipes the secrets held here and then
// resumes the waiter with a value or an error. Taking the waiter out first means a second call
// cannot resume it twice.
void PasswordController::finish(std::optional<SecretBytes> value, std::exception_ptr error) {
    for (const auto& field : fields_) {
        field->clear();
        field->onChanged = nullptr;
        field->onEnter = nullptr;
    }
    fields_.clear();
    if (suggested_) suggested_->wipe();
    if (suggestedShown_) suggestedShown_->wipe();
    suggested_.reset();
    suggestedShown_.reset();
    if (pendingWords_) pendingWords_->wipe();
    pendingWords_.reset();
    if (model_ && model_->suggestion()) model_->setSuggestion(std::nullopt);
    if (continuation_) {
        auto waiter = std::move(*continuation_);
        continuation_.reset();
        if (error)
            waiter.setException(error);
        else
            waiter.setValue(std::move(value));
    } else if (value) {
        // With nobody waiting, the value has no one to take it over, so it is wiped here.
        value->wipe();
    }
}

// Delivers the result before closing, with the close handler set aside so that sheetClosed() does
// not run for a finished flow. The handler is put back because the same sheet serves the next
// flow.
void PasswordController::complete(std::optional<SecretBytes> value) {
    finish(std::move(value), nullptr);
    auto onClose = std::move(sheet_->onClose);
    sheet_->onClose = nullptr;
    sheet_->close();
    sheet_->onClose = std::move(onClose);
}

// Reached when the sheet closes without complete(), for example through Cancel: the waiting caller
// gets cancelled and the typed secrets are wiped.
void PasswordController::sheetClosed() {
    finish(std::nullopt, std::make_exception_ptr(PouchError(PouchError::Code::cancelled)));
}

}  // namespace morvane
