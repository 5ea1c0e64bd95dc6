// The state's saves written off the main thread, as the agent makes them:
// each change's state is on disk once stateOnDisk says so, saves land in
// the order they were made (the disk never ends up holding an older one),
// and the stop leaves the last change on disk for the next start.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/engine/PouchTestSupport.h"

namespace morvane::enginetest {
namespace {

// The hot key in the state file on disk now, read as the next start would.
std::string hotkeyOnDisk(EngineRig& rig) {
    std::ifstream in(rig.stateFile(), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return openLocalState(file, rig.thisMacKey()).state.settings.hotkey;
}

// Sets the hot key, then waits for its state to be on disk, as an answer
// over the socket does.
Task<void> setAndWaitForTheDisk(std::shared_ptr<Pouch> pouch, std::string hotkey) {
    PouchSettings next = pouch->settings();
    next.hotkey = std::move(hotkey);
    co_await pouch->setSettings(next);
    co_await pouch->stateOnDisk();
}

// Eight changes sent back to back: each, once its wait ends, finds the disk
// holding its change or a later one, never an earlier one; after the last
// the disk holds it, with the counter of the last save, and the next start
// (after the stop) opens it.
TEST(SavesOffTheMainThread, EachAnsweredChangeIsOnDiskInTheOrderMade) {
    EngineRig rig;
    auto pouch = rig.build();
    pouch->setMainExecutor(&rig.executor);
    pouch->saveOffTheMainThread(true);
    rig.run(pouch->start());
    rig.run(pouch->createPouch());
    ASSERT_TRUE(pouch->settleSaves(std::chrono::seconds(20)));

    const std::vector<std::string> keys{"ctrl+shift+a", "ctrl+shift+b", "ctrl+shift+c", "ctrl+shift+d",
                                        "ctrl+shift+e", "ctrl+shift+f", "ctrl+shift+g", "ctrl+shift+h"};
    std::vector<std::optional<std::string>> seen(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i)
        spawn(rig.executor, setAndWaitForTheDisk(pouch, keys[i]), [&, i](Outcome<void> outcome) {
            EXPECT_TRUE(outcome.ok());
            seen[i] = hotkeyOnDisk(rig);
        });
    ASSERT_TRUE(runMainUntil(rig.executor, [&] {
        return std::all_of(seen.begin(), seen.end(), [](const auto& s) { return s.has_value(); });
    }));
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        const auto at = std::find(keys.begin(), keys.end(), *seen[i]);
        ASSERT_NE(at, keys.end()) << *seen[i];
        EXPECT_GE(at - keys.begin(), static_cast<std::ptrdiff_t>(i)) << "the disk held an earlier change";
    }
    EXPECT_EQ(*seen.back(), keys.back());
    std::ifstream in(rig.stateFile(), std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(openLocalState(file, rig.thisMacKey()).counter, pouch->seq());

    // One more change, not waited for: the stop puts it on disk.
    PouchSettings last = pouch->settings();
    last.hotkey = "ctrl+shift+z";
    rig.run(pouch->setSettings(last));
    pouch->stop();
    EXPECT_EQ(hotkeyOnDisk(rig), "ctrl+shift+z");
    EXPECT_EQ(rig.keychainCounter(), pouch->seq());
    auto next = rig.build();
    rig.run(next->start());
    EXPECT_EQ(next->settings().hotkey, "ctrl+shift+z");
    const auto lines = rig.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) { return line.find("not saved") != std::string::npos; }),
              0);
}

// A gate a save's worker waits at (a disk that stalls it) until the test
// opens it, at the latest when the test ends.
class SaveGate {
public:
    void pass() {
        std::unique_lock lock(mutex_);
        waiting_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return open_; });
    }
    bool waitsWithin(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return waiting_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;
    bool open_ = false;
};

struct GateOpenedAtEnd {
    std::shared_ptr<SaveGate> gate;
    ~GateOpenedAtEnd() { gate->open(); }
};

// A pouch made and saved, whose next save waits at `gate`; that save is
// begun (a changed hot key) and waits there.
std::shared_ptr<Pouch> pouchWithASaveHeld(EngineRig& rig, PouchEnvironment env, const std::shared_ptr<SaveGate>& gate) {
    auto pouch = Pouch::create(std::move(env));
    pouch->setMainExecutor(&rig.executor);
    pouch->saveOffTheMainThread(true);
    rig.run(pouch->start());
    rig.run(pouch->createPouch());
    EXPECT_TRUE(pouch->settleSaves(std::chrono::seconds(20)));
    pouch->holdSaves([gate] { gate->pass(); });
    PouchSettings next = pouch->settings();
    next.hotkey = "ctrl+shift+q";
    rig.run(pouch->setSettings(next));
    EXPECT_TRUE(gate->waitsWithin(std::chrono::seconds(20))) << "the save was not begun";
    return pouch;
}

// A save still on its way when the pouch is forgotten (Remove Morvane)
// lands after the stop gave up waiting for it, just before the folder goes:
// the forget leaves neither the folder nor the state's counter in the
// keyring behind.
TEST(SavesOffTheMainThread, ASaveLandingAsThePouchIsForgottenLeavesNothingBehind) {
    EngineRig rig;
    const auto gate = std::make_shared<SaveGate>();
    const GateOpenedAtEnd openedAtEnd{gate};
    PouchEnvironment env = rig.environment();
    const PouchLogSink sink = env.log;
    std::atomic<bool> landed{false};
    env.log = [sink, gate, &rig, &landed](const PouchLogLine& line) {
        sink(line);
        if (line.description().find("still waits for the disk as the pouch stops") == std::string::npos) return;
        gate->open();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!landed && std::chrono::steady_clock::now() < end) {
            if (rig.stateFileExists() && hotkeyOnDisk(rig) == "ctrl+shift+q") landed = true;
            else std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto pouch = pouchWithASaveHeld(rig, std::move(env), gate);
    ASSERT_FALSE(HasFailure());
    pouch->forgetThisMac();
    EXPECT_TRUE(landed) << "the save did not land as the stop gave up";
    ASSERT_TRUE(pouch->settleSaves(std::chrono::seconds(20)));
    rig.executor.drain();
    EXPECT_FALSE(std::filesystem::exists(rig.folder));
    EXPECT_FALSE(rig.keychain->read(KeychainItem::stateCounter()).has_value())
        << "the forgotten pouch's counter came back";
}

// A save held before it wrote anything when the pouch is forgotten: the
// next start makes the folder again, and the save, let go then, writes
// nothing into it.
TEST(SavesOffTheMainThread, ASaveStillWaitingWhenThePouchIsForgottenNeverWrites) {
    EngineRig rig;
    const auto gate = std::make_shared<SaveGate>();
    const GateOpenedAtEnd openedAtEnd{gate};
    auto pouch = pouchWithASaveHeld(rig, rig.environment(), gate);
    ASSERT_FALSE(HasFailure());
    pouch->forgetThisMac();
    EXPECT_FALSE(std::filesystem::exists(rig.folder));
    auto next = rig.build();
    gate->open();
    ASSERT_TRUE(pouch->settleSaves(std::chrono::seconds(20)));
    rig.executor.drain();
    EXPECT_FALSE(rig.stateFileExists()) << "the forgotten pouch's state came back";
    EXPECT_FALSE(rig.keychain->read(KeychainItem::stateCounter()).has_value())
        << "the forgotten pouch's counter came back";
    rig.run(next->start());
    EXPECT_NE(next->setup(), PouchSetup::ready);
}

}  // namespace
}  // namespace morvane::enginetest
