#include "PouchCore/Ports/MainQueueScheduler.h"
#include "PouchCore/Ports/ManualScheduler.h"
#include "PouchCore/Ports/TestClock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace morvane;

TEST(ManualScheduler, RunsDueJobsEarliestFirstStably) {
    ManualScheduler s;
    std::vector<std::string> ran;
    s.schedule(5, [&ran] { ran.push_back("first 5"); });
    s.schedule(1, [&ran] { ran.push_back("1"); });
    s.schedule(5, [&ran] { ran.push_back("second 5"); });
    EXPECT_EQ(s.pending(), 3u);
    s.advance(5);
    EXPECT_EQ(ran, (std::vector<std::string>{"1", "first 5", "second 5"}));
    EXPECT_EQ(s.pending(), 0u);
    EXPECT_EQ(s.now(), 5);
}

TEST(ManualScheduler, TimelineAcrossSeveralAdvances) {
    ManualScheduler s;
    std::vector<int> ran;
    s.schedule(10, [&ran] { ran.push_back(10); });
    s.schedule(3, [&ran] { ran.push_back(3); });
    s.schedule(7, [&ran] { ran.push_back(7); });
    s.advance(2);  // smaller than every delay
    EXPECT_TRUE(ran.empty());
    s.advance(6);  // passes 3 and 7 at once
    EXPECT_EQ(ran, (std::vector<int>{3, 7}));
    s.schedule(-1, [&ran] { ran.push_back(-1); });  // due at once
    s.advance(0);
    EXPECT_EQ(ran, (std::vector<int>{3, 7, -1}));
    s.advance(2);
    EXPECT_EQ(ran, (std::vector<int>{3, 7, -1, 10}));
}

TEST(ManualScheduler, CancellingTable) {
    ManualScheduler s;
    std::vector<std::string> ran;
    std::shared_ptr<PouchCancellable> later;
    s.schedule(1, [&] {
        ran.push_back("canceller");
        later->cancel();  // due in this same run
    });
    later = s.schedule(2, [&ran] { ran.push_back("cancelled"); });
    auto before = s.schedule(4, [&ran] { ran.push_back("before"); });
    before->cancel();
    EXPECT_EQ(s.pending(), 2u);  // gone from the count at once
    before->cancel();            // twice: nothing
    s.advance(5);
    EXPECT_EQ(ran, (std::vector<std::string>{"canceller"}));
    EXPECT_EQ(s.pending(), 0u);

    auto ranJob = s.schedule(1, [&ran] { ran.push_back("ran"); });
    s.advance(1);
    ranJob->cancel();  // after it ran: nothing
    EXPECT_EQ(ran.back(), "ran");
}

TEST(ManualScheduler, JobsScheduledByActionsWaitForTheNextAdvance) {
    ManualScheduler s;
    std::vector<std::string> ran;
    s.schedule(1, [&] {
        ran.push_back("outer");
        s.schedule(0, [&ran] { ran.push_back("inner"); });
    });
    s.advance(1);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer"}));
    EXPECT_EQ(s.pending(), 1u);
    s.advance(0);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
}

TEST(ManualScheduler, DroppingTheHandleKeepsTheJob) {
    ManualScheduler s;
    int ran = 0;
    { s.schedule(1, [&ran] { ++ran; }); }
    s.advance(1);
    EXPECT_EQ(ran, 1);
}

TEST(TestClock, MovesOnlyWhenTold) {
    auto clock = std::make_shared<TestClock>(dateFromSeconds(1000));
    PouchClock f = TestClock::function(clock);
    EXPECT_EQ(secondsSince1970(f()), 1000);
    clock->advance(30.5);
    EXPECT_EQ(secondsSince1970(f()), 1030.5);
    clock->advance(-60);
    EXPECT_EQ(secondsSince1970(clock->now()), 970.5);
    std::thread([clock] { clock->advance(1); }).join();
    EXPECT_EQ(secondsSince1970(clock->now()), 971.5);
}

TEST(MainQueueScheduler, RunsOnTheMainExecutorAndCancels) {
    ManualExecutor main;
    MainQueueScheduler s(main);
    std::vector<std::string> ran;
    auto cancelled = s.schedule(5, [&ran] { ran.push_back("cancelled"); });
    auto kept = s.schedule(5, [&ran] { ran.push_back("kept"); });
    { s.schedule(2, [&ran] { ran.push_back("dropped handle"); }); }
    // Asked from another thread: still runs on the main executor.
    std::thread([&s, &ran] { s.schedule(1, [&ran] { ran.push_back("from a thread"); }); }).join();
    cancelled->cancel();
    main.advance(1);
    EXPECT_EQ(ran, (std::vector<std::string>{"from a thread"}));
    main.advance(10);
    EXPECT_EQ(ran, (std::vector<std::string>{"from a thread", "dropped handle", "kept"}));
    kept->cancel();  // after it ran: nothing
    cancelled->cancel();
    EXPECT_EQ(main.drain(), 0u);
}
