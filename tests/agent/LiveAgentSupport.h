#pragma once
// Shared by the tests that run the agent's live assembly on the real engine
// under a private X server: a scheduler that holds the engine's long timers
// for the test to run, a task run to its end on the main queue, and the
// assembly itself over a private folder with PAM test services.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "MorvaneAgent/Assembly.h"
#include "PouchCore/Ports/LocalAuthenticator.h"
#include "PouchCore/Ports/PouchScheduler.h"
#include "PouchUI/Qt/QtMainExecutor.h"
#include "model/Async/Executor.h"
#include "model/Async/Task.h"
#include "tests/uiqt/QtTestSupport.h"

namespace morvane {

// The engine's timers on a clock the test moves: jobs of a second or more
// wait here until the test runs them (the clipboard's clearing); shorter
// ones go to the main queue as usual.
class HeldScheduler final : public PouchScheduler {
public:
    explicit HeldScheduler(std::shared_ptr<PouchScheduler> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<PouchCancellable> schedule(double seconds, std::function<void()> action) override {
        if (seconds < 1) return inner_->schedule(seconds, std::move(action));
        auto job = std::make_shared<Job>();
        job->seconds = seconds;
        job->action = std::move(action);
        jobs_.push_back(job);
        return job;
    }
    // Runs the first waiting job of exactly this delay; false when there is none.
    bool runJobOf(double seconds) {
        for (auto& job : jobs_) {
            if (job->cancelled || job->ran || job->seconds != seconds) continue;
            job->ran = true;
            job->action();
            return true;
        }
        return false;
    }

private:
    struct Job final : PouchCancellable {
        void cancel() override { cancelled = true; }
        double seconds = 0;
        std::function<void()> action;
        bool cancelled = false;
        bool ran = false;
    };
    std::shared_ptr<PouchScheduler> inner_;
    std::vector<std::shared_ptr<Job>> jobs_;
};

// Runs the task on the main queue, spinning Qt's events, until it ends.
template <class T>
Outcome<T> runTask(Executor& main, Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<Outcome<T>> outcome;
    spawn(main, std::move(task), [&](Outcome<T> o) { outcome.emplace(std::move(o)); });
    testing::spinUntil([&] { return outcome.has_value(); }, timeout);
    if (!outcome) throw std::runtime_error("the task did not finish");
    return std::move(*outcome);
}

// Answers every presence question with the owner's password, as the owner
// typing it, and notes why it was asked.
class TypingPrompter final : public PasswordPrompter {
public:
    Task<PasswordAnswer> askPassword(PasswordRequest request) override {
        ++asked;
        reasons.push_back(request.reason);
        const PasswordCheck check = co_await request.check(SecretBytes(std::string_view("owner's password")));
        co_return check.verdict == PasswordCheck::Verdict::matched ? PasswordAnswer::confirmed()
                                                                    : PasswordAnswer::cancelled();
    }
    int asked = 0;
    std::vector<std::string> reasons;
};

// The agent's live assembly over a private folder: the engine on the
// session's keyring, presence through a PAM test service ("permit", or
// "deny", which notes every check it makes), a pouch made and a few items
// tucked in. The folder goes when the fixture does.
class LiveAgent {
public:
    explicit LiveAgent(const std::string& prefix) {
        std::string name = "/tmp/" + prefix + "-XXXXXX";
        if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("no temporary folder");
        dir = name;
        std::filesystem::create_directories(dir / "pam");
        std::ofstream(dir / "pam/permit") << "auth required pam_permit.so\naccount required pam_permit.so\n";
        // The denying service notes each check as a failure record of the
        // failure counter's own, in this folder, without running a program:
        // a program's start can be held up for half a minute on a busy
        // machine, which a test's bounds would take for a lost answer. It
        // never locks the account (deny=0) nor waits after a failure.
        std::filesystem::create_directories(dir / "pam/failures");
        std::ofstream(dir / "pam/failures.conf");
        std::ofstream(dir / "pam/deny") << "auth required pam_faillock.so authfail dir=" << (dir / "pam/failures").string()
                                        << " conf=" << (dir / "pam/failures.conf").string()
                                        << " deny=0 silent nodelay\nauth required pam_deny.so\naccount required pam_deny.so\n";
    }
    ~LiveAgent() {
        if (built && built->pouch) built->pouch->stop();
        built.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    LiveAgent(const LiveAgent&) = delete;
    LiveAgent& operator=(const LiveAgent&) = delete;

    // Assembles the agent with presence through the PAM service, makes the
    // pouch and sets the clipboard's seconds (15, short enough that a copy
    // asks no presence of its own). With holdTimers the engine's long timers
    // wait in `held` for the test to run them.
    void assemble(const std::string& service = "permit", bool holdTimers = false) {
        AssemblyContext context;
        context.main = &main;
        context.writeError = [](std::string_view) {};
        context.log = [](const PouchLogLine&) {};
        context.liveEnvironment = [this, service, holdTimers](const std::filesystem::path&, bool,
                                                              std::shared_ptr<EarlyKeychainReads>) {
            auto env = PouchEnvironment::live(dir / "Pouch", false, main, PamCheckSettings{service, (dir / "pam").string()});
            authenticator = std::dynamic_pointer_cast<LocalAuthenticator>(env.authenticator);
            authenticator->setPrompter(prompter);
            if (holdTimers) {
                held = std::make_shared<HeldScheduler>(env.scheduler);
                env.scheduler = held;
            }
            return env;
        };
        built = Built::live(context);
        if (!built->pouch) throw std::runtime_error("the live assembly has no pouch");
        runTask(main, built->pouch->start());
        runTask(main, built->pouch->createPouch()).value();
        PouchSettings settings = built->pouch->settings();
        settings.clipboardSeconds = 15;
        runTask(main, built->pouch->setSettings(settings)).value();
    }

    // Tucks a key in; its head.
    ItemHead tuckIn(const std::string& title, std::string_view value) {
        DraftHead head;
        head.title = title;
        head.kind = ItemKind::key;
        head.kindLabel = LocalizedText("Key", "키");
        return runTask(main, built->pouch->tuckIn(Draft(SecretBytes(value), head))).value().head;
    }

    // The checks the denying service made so far: the failure records it
    // kept, 64 bytes each, whose status (bytes 54-55, little-endian) marks
    // them valid.
    int checksDenied() const {
        int records = 0;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir / "pam/failures", ec)) {
            std::ifstream in(entry.path(), std::ios::binary);
            for (char record[64]; in.read(record, sizeof record);) records += (record[54] & 1) != 0;
        }
        return records;
    }

    std::filesystem::path dir;
    QtMainExecutor main;
    std::shared_ptr<TypingPrompter> prompter = std::make_shared<TypingPrompter>();
    std::shared_ptr<LocalAuthenticator> authenticator;
    std::shared_ptr<HeldScheduler> held;
    std::optional<Built> built;
};

}  // namespace morvane
