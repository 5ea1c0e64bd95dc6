// The state's saves written off the main thread, as the agent makes them:
// each change's state is on disk once stateOnDisk says so, saves land in
// the order they were made (the disk never ends up holding an older one),
// and the stop leaves the last change on disk for the next start.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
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

}  // namespace
}  // namespace morvane::enginetest
