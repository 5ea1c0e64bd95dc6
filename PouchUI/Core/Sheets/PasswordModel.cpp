/*
 * Works out what the password sheet shows from its flow and a few flags, so the suggestion and the
 * strength meter never show together. offersSuggestion looks at the flow alone; showsSuggestion
 * narrows that by the own-password flag and by whether a suggestion is present; the meter and
 * field queries build on its answer. Nothing derived is stored, so each query reflects the state
 * at the moment of the call.
 */
#include "PouchUI/Core/Sheets/PasswordModel.h"

namespace morvane {

PasswordMode passwordMode(PasswordAction action) {
    switch (action) {
        case PasswordAction::add: return PasswordMode::add;
        case PasswordAction::change: return PasswordMode::change;
        case PasswordAction::remove: return PasswordMode::remove;
        case PasswordAction::enter: return PasswordMode::enter;
    }
    return PasswordMode::add;
}

PasswordModel::PasswordModel(PasswordMode action, std::vector<std::int64_t> typed,
                             std::optional<SecretBytes> suggestion, std::optional<PasswordStrength> strength)
    : action_(action), typed_(std::move(typed)) {
    setSuggestion(std::move(suggestion));
    setStrength(strength);
}

void PasswordModel::setSuggestion(std::optional<SecretBytes> v) {
    // Compared before the move, which takes v's buffer. With both empty, !v settles it and neither
    // is dereferenced; with just one set, the first test already fails.
    const bool same = suggestion_.has_value() == v.has_value() && (!v || suggestion_->sharesStorageWith(*v));
    suggestion_ = std::move(v);
    if (!same) observers_.notify();
}

bool PasswordModel::offersSuggestion() const {
    return action_ == PasswordMode::add || action_ == PasswordMode::change;
}

bool PasswordModel::showsSuggestion() const { return offersSuggestion() && !ownPassword_ && suggestion_.has_value(); }

bool PasswordModel::showsMeter() const { return offersSuggestion() && !showsSuggestion(); }

bool PasswordModel::showsFields() const { return !showsSuggestion() && !confirmReplace_; }

std::vector<WordKey> PasswordModel::fields() const {
    switch (action_) {
        case PasswordMode::add:
        case PasswordMode::change: return {WordKey::pwNew, WordKey::pwAgain};
        case PasswordMode::remove:
        case PasswordMode::confirm: return {WordKey::pwCurrent};
        case PasswordMode::enter: return {WordKey::pwNew};
        case PasswordMode::enterRecoveryKey: return {WordKey::rkField};
    }
    return {};
}

// tooShort and tooEasy share one segment, and no level fills two, so the bar goes from 1 straight
// to 3 at enough.
int strengthMeterFilled(PasswordStrength::Level level) {
    switch (level) {
        case PasswordStrength::Level::empty: return 0;
        case PasswordStrength::Level::tooShort: return 1;
        case PasswordStrength::Level::tooEasy: return 1;
        case PasswordStrength::Level::enough: return 3;
        case PasswordStrength::Level::strong: return 4;
    }
    return 0;
}

bool strengthMeterWarns(PasswordStrength::Level level) {
    return level == PasswordStrength::Level::tooShort || level == PasswordStrength::Level::tooEasy;
}

}  // namespace morvane
