/*
 * Gives tests scripted replacements for three interfaces and lets them inspect afterwards what was
 * asked. FakeNativeHost and FakeUpdates write to a FakeLog that the test owns and that must
 * outlive them; operations that can fail ask that log for a queued exception right after logging,
 * so a failed call still leaves its entry. FakeJobs uses no log: take moves a job from waiting to
 * handedOut, and finish strikes it off again.
 */
#pragma once
// Test stand-ins for the agent's surfaces, update coordination and the
// updater's job queue. Each logs its calls on a FakeLog; failures are queued
// per operation there.

#include <optional>
#include <string>
#include <vector>

#include "PouchUI/Core/Socket/NativeHost.h"
#include "PouchUI/Core/Shell/UpdateHost.h"
#include "PouchUI/Core/Shell/UpdaterJobs.h"
#include "tests/ui/FakeLog.h"

namespace morvane::testing {

class FakeNativeHost final : public NativeHost {
public:
    explicit FakeNativeHost(FakeLog& log) : log_(log) {}

    Task<bool> reveal(std::string itemId) override {
        log_.add("host.reveal " + itemId);
        log_.maybeFail("host.reveal");
        // Checked after the log entry and the queued failure, so a test can see the request while
        // the answer is still open. With a gate set, its result is returned and `answer` is
        // ignored.
        if (revealGate) co_return co_await *revealGate;
        co_return answer;
    }
    Task<bool> export_(std::string itemId) override {
        log_.add("host.export " + itemId);
        log_.maybeFail("host.export");
        co_return answer;
    }
    Task<bool> quickLook(std::string itemId) override {
        log_.add("host.quickLook " + itemId);
        log_.maybeFail("host.quickLook");
        co_return answer;
    }
    void openCard() override { log_.add("host.openCard"); }
    void addFile(std::shared_ptr<Cancellation> requester) override {
        log_.add("host.addFile");
        addFileRequester = std::move(requester);
    }
    Task<void> editValue(std::string itemId) override {
        log_.add("host.editValue " + itemId);
        log_.maybeFail("host.editValue");
        co_return;
    }
    Task<void> password(PasswordAction action) override {
        log_.add("host.password " + std::string(toString(action)));
        log_.maybeFail("host.password");
        co_return;
    }
    Task<void> recoveryKey(RecoveryKeyAction action) override {
        log_.add("host.recoveryKey " + std::string(toString(action)));
        log_.maybeFail("host.recoveryKey");
        co_return;
    }
    Task<SecretBytes> confirmPassword() override {
        log_.add("host.confirmPassword");
        log_.maybeFail("host.confirmPassword");
        SecretBytes given{std::string_view(typedPassword)};
        // A second handle on the same password lets a test look at it after the caller is done. A
        // queued failure throws before this point, so a failed prompt adds nothing here.
        handedOut.push_back(given);
        co_return given;
    }

    // The requester the last addFile was given.
    std::shared_ptr<Cancellation> addFileRequester;
    bool answer = true;
    std::string typedPassword = "correct horse";
    std::vector<SecretBytes> handedOut;  // handles on every password given
    std::optional<CompletionSource<bool>> revealGate;

private:
    FakeLog& log_;
};

class FakeUpdates final : public UpdateHost {
public:
    explicit FakeUpdates(FakeLog& log) : log_(log) {
        current.phase = UpdateState::Phase::ready;
        current.version = "2.0.0";
    }

    UpdateState state() override {
        log_.add("updates.state");
        return current;
    }
    UpdateState checkNow() override {
        log_.add("updates.checkNow");
        // Only the copy turns to checking. A later state() still reports `current` as it was,
        // until the test changes it.
        UpdateState checking = current;
        checking.phase = UpdateState::Phase::checking;
        return checking;
    }
    void installNow() override {
        log_.add("updates.installNow");
        log_.maybeFail("updates.installNow");
    }

    UpdateState current;

private:
    FakeLog& log_;
};

class FakeJobs final : public UpdaterJobs {
public:
    // Jobs leave in the order they were queued: with waiting {A, B}, the first take returns A and
    // leaves {B}. It never waits for a job, and `takes` counts the calls that found nothing too.
    std::optional<UpdaterJob> take(const std::shared_ptr<Cancellation>& = {}) override {
        ++takes;
        if (waiting.empty()) return std::nullopt;
        UpdaterJob job = waiting.front();
        waiting.erase(waiting.begin());
        handedOut.push_back(job.id);
        return job;
    }
    // Records the result before looking the id up, so `finished` also shows reports for jobs never
    // handed out. Returns true only while the id is in handedOut; finishing the same job a second
    // time gives false.
    bool finish(const std::string& jobId, const UpdaterResult& result) override {
        finished.emplace_back(jobId, result);
        for (auto it = handedOut.begin(); it != handedOut.end(); ++it) {
            if (*it == jobId) {
                // Erasing invalidates `it`, so the loop must be left at once.
                handedOut.erase(it);
                return true;
            }
        }
        return false;
    }

    std::vector<UpdaterJob> waiting;
    std::vector<std::string> handedOut;
    std::vector<std::pair<std::string, UpdaterResult>> finished;
    int takes = 0;
};

}  // namespace morvane::testing
