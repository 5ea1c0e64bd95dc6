/*
 * Lets a recent presence confirmation be reused instead of prompting again. authenticate first
 * asks reusableContext; on a miss it ends the old context, awaits the authenticator and keeps the
 * result. Both ways go through stamp, which renews the time and restarts the expiry job. That job
 * calls end, which empties the session and may notify.
 */
#include "PouchCore/Ports/AuthSession.h"

#include "model/PouchError.h"

namespace morvane {

std::shared_ptr<AuthSession> AuthSession::create(std::shared_ptr<Authenticator> authenticator, PouchClock clock,
                                                 std::shared_ptr<PouchScheduler> scheduler) {
    return std::shared_ptr<AuthSession>(
        new AuthSession(std::move(authenticator), std::move(clock), std::move(scheduler)));
}

AuthSession::AuthSession(std::shared_ptr<Authenticator> authenticator, PouchClock clock,
                         std::shared_ptr<PouchScheduler> scheduler)
    : authenticator_(std::move(authenticator)), clock_(std::move(clock)), scheduler_(std::move(scheduler)) {}

AuthSession::~AuthSession() {
    if (expiry_) expiry_->cancel();
    if (context_) context_->invalidate();
}

std::shared_ptr<AuthContext> AuthSession::reusableContext() const {
    if (mode == LockMode::always) return nullptr;
    if (!context_ || !context_->isValid()) return nullptr;
    if (!lastAuthAt_) return nullptr;
    const double age = (clock_() - *lastAuthAt_).count();
    // A negative age, after the clock was set back, also refuses reuse.
    if (age >= 0 && age <= reuseWindowSeconds) return context_;
    return nullptr;
}

Task<std::shared_ptr<AuthContext>> AuthSession::authenticate(std::string reason) {
    // The session stays alive while its prompt is open.
    auto self = shared_from_this();
    // With maxReuses 1, one prompt serves two calls and the third prompts again.
    if (auto reusable = reusableContext(); reusable && (!maxReuses || reuses_ < *maxReuses)) {
        ++reuses_;
        stamp();
        co_return reusable;
    }
    // Done before prompting, so a failed prompt leaves nothing reusable; onExpire stays silent.
    end(false);

    std::shared_ptr<AuthContext> fresh;
    std::exception_ptr failure;
    try {
        fresh = co_await authenticator_->authenticate(std::move(reason));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) throw pouchErrorFrom(failure);
    if (!fresh) throw pouchErrorFrom(nullptr);

    // Another call that overlapped this one may have left its context here
    // meanwhile: it is withdrawn, not just dropped, so no evaluated context
    // is left behind unaccounted for.
    if (context_ && context_ != fresh) context_->invalidate();
    context_ = fresh;
    reuses_ = 0;
    stamp();
    co_return fresh;
}

void AuthSession::stamp() {
    lastAuthAt_ = clock_();
    // The earlier job must go, or it would end the renewed confirmation too soon.
    if (expiry_) expiry_->cancel();
    const double delay = mode == LockMode::always ? expiryAlwaysSeconds : expirySeconds;
    // The session owns the job, so a strong reference in it would keep the session alive until
    // expiry.
    std::weak_ptr<AuthSession> weak = weak_from_this();
    expiry_ = scheduler_->schedule(delay, [weak] {
        auto session = weak.lock();
        if (session && session->context_) session->end(true);
    });
}

void AuthSession::end(bool notify) {
    if (expiry_) {
        expiry_->cancel();
        expiry_.reset();
    }
    const bool hadContext = static_cast<bool>(context_);
    if (context_) {
        // The member is emptied before outside code runs, so a call back into the session does not
        // find the old context.
        auto old = std::move(context_);
        context_.reset();
        old->invalidate();
    }
    lastAuthAt_.reset();
    reuses_ = 0;
    if (hadContext && notify && onExpire) {
        auto call = onExpire;  // onExpire may replace itself
        call();
    }
}

}  // namespace morvane
