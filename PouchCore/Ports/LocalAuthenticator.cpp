/*
 * Confirms the user's presence by asking for the account password through a prompter and checking
 * it with PAM on a worker thread. A confirmed answer becomes an AuthContext; other outcomes pass
 * through errorForCode() and are thrown as PouchError. The capabilities reported beside this
 * convert to and from JSON.
 */
#include "PouchCore/Ports/LocalAuthenticator.h"

namespace morvane {

JSONValue AuthCapabilities::toJSON() const {
    JSONValue::Object o;
    o.emplace("available", available);
    o.emplace("touchID", touchID);
    o.emplace("watch", watch);
    o.emplace("passcodeSet", passcodeSet);
    return JSONValue(std::move(o));
}

AuthCapabilities AuthCapabilities::fromJSON(const JSONValue& value) {
    const auto& o = value.asObject("AuthCapabilities");
    // Every flag is required, and unknown keys are ignored. {"available": true} alone fails with
    // "AuthCapabilities: missing key touchID", as the flags are read in the order below.
    auto flag = [&](const char* key) {
        auto it = o.find(key);
        if (it == o.end()) throw JSONError(std::string("AuthCapabilities: missing key ") + key);
        return it->second.asBool(key);
    };
    AuthCapabilities c;
    c.available = flag("available");
    c.touchID = flag("touchID");
    c.watch = flag("watch");
    c.passcodeSet = flag("passcodeSet");
    return c;
}

LocalAuthenticator::LocalAuthenticator(Executor& main, std::shared_ptr<PasswordPrompter> prompter,
                                       PamCheckSettings pam)
    : main_(main), prompter_(std::move(prompter)), pam_(std::move(pam)) {}

AuthCapabilities LocalAuthenticator::status() const {
    // Needs both a prompter and a user name, the same two things authenticate() checks before it
    // asks.
    const bool available = prompter_ != nullptr && (user || currentUserName());
    return AuthCapabilities{available, false, false, true};
}

PouchError LocalAuthenticator::errorForCode(int code) {
    using C = PouchError::Code;
    // Falling back counts as cancelling, and lockout reads the same as having nobody to ask. A
    // code without a case ends as unsupported.
    switch (code) {
        case LAErrorCode::authenticationFailed:
            return PouchError(C::authFailed, LocalizedText("Your password didn't match. Try again.",
                                                           "암호가 맞지 않습니다. 다시 시도하십시오."));
        case LAErrorCode::userCancel:
        case LAErrorCode::userFallback:
        case LAErrorCode::systemCancel:
        case LAErrorCode::appCancel: return PouchError(C::cancelled);
        case LAErrorCode::lockout:
        case LAErrorCode::notInteractive:
            return PouchError(C::locked, LocalizedText("Morvane is locked. Your password opens it when you copy something.",
                                                       "모르베인이 잠겨 있습니다. 무언가를 복사할 때 암호로 엽니다."));
        default: return PouchError(C::unsupported);
    }
}

void LocalAuthenticator::cancelPending() {
    // Throws nothing itself: a waiting authenticate() ends through the answer its prompter gives.
    if (prompter_) prompter_->cancelAll();
}

Task<std::shared_ptr<AuthContext>> LocalAuthenticator::authenticate(std::string reason) {
    // Can the policy be evaluated at all?
    if (biometricsOrWatchOnly) throw errorForCode(LAErrorCode::notAvailable);
    auto prompter = prompter_;  // a prompter replaced meanwhile does not matter to this call
    if (!prompter) throw errorForCode(LAErrorCode::notInteractive);
    const std::optional<std::string> name = user ? user : currentUserName();
    if (!name) throw errorForCode(LAErrorCode::notAvailable);

    PasswordRequest request;
    request.reason = std::move(reason);
    request.user = *name;
    // The newline keeps the parts apart, so "ab" with "c" differs from "a" with "bc"; an absent
    // directory counts as an empty one.
    request.checkKey = pam_.service + '\n' + pam_.confDir.value_or(std::string());
    // Each typed password is checked on a worker (PAM may wait after a
    // wrong one) with a copy of its own, released (and wiped) there, so the
    // dialog may wipe its buffer whenever it closes.
    request.check = [&main = main_, pam = pam_, who = *name](SecretBytes password) {
        // The check may run once per typed password, so settings and name are copied into each
        // job, not moved. The executor is held by reference and must outlive the request.
        return runOnWorker(
            main, [pam, who, mine = password.copy()] { return pamCheckPassword(pam, who, mine); }, "mv-password");
    };
    const PasswordAnswer answer = co_await prompter->askPassword(std::move(request));
    // Only confirmed may leave this switch without throwing. A new kind needs its own case, or it
    // would fall through to the evaluated context below.
    switch (answer.kind) {
        case PasswordAnswer::Kind::confirmed: break;
        case PasswordAnswer::Kind::cancelled: throw errorForCode(LAErrorCode::userCancel);
        case PasswordAnswer::Kind::notInteractive: throw errorForCode(LAErrorCode::notInteractive);
        case PasswordAnswer::Kind::unavailable: throw errorForCode(LAErrorCode::notAvailable);
    }
    co_return std::make_shared<LocalAuthContext>(LocalAuthContext::Evaluated());
}

}  // namespace morvane
