// The updater job queue on a fake clock: hand-out order by kind, the three
// launches of a job nobody takes, deadlines ending in timeout or failed, jobs
// ending with the connection that took them, a result delivered once, late
// results, the abandoned list's cap and results expected across a restart.

#include "PouchUI/Core/Update/UpdaterJobQueue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace morvane {
namespace {

using JobKind = UpdaterJob::Kind;
using S = UpdaterResult::Status;

struct QueueBench {
    ManualExecutor executor;
    std::vector<double> launches;
    UpdaterJobQueue queue{executor, [this] { launches.push_back(executor.now()); }};
    std::map<std::string, std::vector<UpdaterResult>> results;

    // Jobs still waiting end with the bench.
    ~QueueBench() {
        queue.entries.clear();
        executor.drain();
    }

    // Moves the clock on a second at a time, so work armed by work runs
    // when it is due.
    void run(double seconds) {
        for (double t = 0; t < seconds; ++t) executor.advance(1);
    }

    // Submits a job as a coordinator would and records what its waiter gets.
    void submit(const std::string& id, JobKind kind, double timeout = 120) {
        spawn(executor, queue.submit(UpdaterJob(id, kind), timeout),
              [this, id](Outcome<UpdaterResult> o) {
                  if (o.ok()) results[id].push_back(o.value());
              });
        executor.drain();
    }
};

TEST(UpdaterJobQueue, HandsOutChecksThenDownloadsThenInstallsEachInSubmissionOrder) {
    QueueBench b;
    b.submit("i1", JobKind::install);
    b.submit("d1", JobKind::download);
    b.submit("c1", JobKind::check);
    b.submit("d2", JobKind::download);
    b.submit("c2", JobKind::check);
    std::vector<std::string> order;
    while (auto job = b.queue.take()) order.push_back(job->id);
    EXPECT_EQ(order, (std::vector<std::string>{"c1", "c2", "d1", "d2", "i1"}));
    EXPECT_FALSE(b.queue.take().has_value());
}

TEST(UpdaterJobQueue, AJobNobodyTakesLaunchesTheUpdaterThreeTimesThenTimesOut) {
    QueueBench b;
    b.submit("c", JobKind::check, 120);
    b.run(119);
    EXPECT_EQ(b.launches, (std::vector<double>{0, 8, 16}));
    EXPECT_TRUE(b.results["c"].empty());
    b.run(1);
    ASSERT_EQ(b.results["c"].size(), 1u);
    EXPECT_EQ(b.results["c"][0], UpdaterResult(S::timeout));
    EXPECT_TRUE(b.queue.waiting.empty());
    EXPECT_TRUE(b.queue.kicks.empty());
    EXPECT_FALSE(b.queue.take().has_value());
}

TEST(UpdaterJobQueue, ATakenJobIsNotRelaunchedAndFailsAtItsDeadline) {
    QueueBench b;
    b.submit("d", JobKind::download, 1800);
    b.run(3);
    ASSERT_EQ(b.queue.take()->id, "d");
    b.run(1796);
    EXPECT_EQ(b.launches, (std::vector<double>{0}));
    EXPECT_TRUE(b.results["d"].empty());
    b.run(1);
    ASSERT_EQ(b.results["d"].size(), 1u);
    EXPECT_EQ(b.results["d"][0], UpdaterResult(S::failed));
}

TEST(UpdaterJobQueue, ACheckOrDownloadFailsAsSoonAsTheConnectionThatTookItClosesBeforeItsResult) {
    struct Case {
        JobKind kind;
        bool endsWithTheConnection;
    };
    // An install's result comes on the connection to the agent that answers
    // after the swap, so its own connection closing says nothing.
    const Case cases[] = {{JobKind::check, true}, {JobKind::download, true}, {JobKind::install, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(toString(c.kind));
        QueueBench b;
        b.submit("j", c.kind, 1800);
        const auto connection = Cancellation::make(b.executor);
        ASSERT_EQ(b.queue.take(connection)->id, "j");
        connection->cancel();
        b.executor.drain();
        if (c.endsWithTheConnection) {
            ASSERT_EQ(b.results["j"].size(), 1u);
            EXPECT_EQ(b.results["j"][0], UpdaterResult(S::failed));
            EXPECT_TRUE(b.queue.entries.empty());
            // A result that still comes is taken and changes nothing.
            EXPECT_TRUE(b.queue.finish("j", UpdaterResult(S::ok)));
        } else {
            EXPECT_TRUE(b.results["j"].empty());
        }
        b.run(1800);
        ASSERT_EQ(b.results["j"].size(), 1u);
        EXPECT_EQ(b.results["j"][0], UpdaterResult(S::failed));
    }

    // A connection that closes after its job's result ends nothing, and
    // never a job another connection took.
    QueueBench b;
    b.submit("a", JobKind::download);
    b.submit("b", JobKind::download);
    const auto connection = Cancellation::make(b.executor);
    const auto other = Cancellation::make(b.executor);
    ASSERT_EQ(b.queue.take(connection)->id, "a");
    ASSERT_EQ(b.queue.take(other)->id, "b");
    const UpdaterResult ok(S::ok);
    EXPECT_TRUE(b.queue.finish("a", ok));
    connection->cancel();
    b.executor.drain();
    EXPECT_EQ(b.results["a"], std::vector<UpdaterResult>{ok});
    EXPECT_TRUE(b.results["b"].empty());
    EXPECT_TRUE(b.queue.abandoned.empty());
}

TEST(UpdaterJobQueue, AJobSubmittedLaterGetsItsOwnThreeLaunchesSharedWithTheRest) {
    QueueBench b;
    b.submit("c1", JobKind::check);
    b.run(4);
    b.submit("c2", JobKind::check);  // launches at once; the armed re-launch serves both
    b.run(30);
    EXPECT_EQ(b.launches, (std::vector<double>{0, 4, 8, 16}));
}

TEST(UpdaterJobQueue, AFinishedJobIsResumedOnceWithTheUpdatersResult) {
    QueueBench b;
    b.submit("c", JobKind::check);
    ASSERT_TRUE(b.queue.take());
    const UpdaterResult ok(S::ok, std::nullopt, std::vector<std::uint8_t>{'{', '}'}, std::vector<std::uint8_t>{1});
    EXPECT_TRUE(b.queue.finish("c", ok));
    b.run(500);
    ASSERT_EQ(b.results["c"].size(), 1u);
    EXPECT_EQ(b.results["c"][0], ok);
    EXPECT_FALSE(b.queue.finish("c", ok));  // already finished
    EXPECT_FALSE(b.queue.finish("never", ok));
}

TEST(UpdaterJobQueue, ALateResultIsAcceptedUntil64LaterExpiriesPushItOut) {
    QueueBench b;
    b.submit("late", JobKind::check, 10);
    b.run(10);
    EXPECT_TRUE(b.queue.finish("late", UpdaterResult(S::ok)));
    EXPECT_EQ(b.results["late"].size(), 1u);
    EXPECT_EQ(b.results["late"][0].status, S::timeout);

    for (int i = 0; i < 63; ++i) b.submit("x" + std::to_string(i), JobKind::check, 10);
    b.run(10);
    EXPECT_TRUE(b.queue.finish("late", UpdaterResult(S::ok)));
    b.submit("x63", JobKind::check, 10);
    b.run(10);
    EXPECT_EQ(b.queue.abandoned.size(), 64u);
    EXPECT_FALSE(b.queue.finish("late", UpdaterResult(S::ok)));
}

TEST(UpdaterJobQueue, AnExpectedResultRunsItsHandlerOnce) {
    QueueBench b;
    int calls = 0;
    b.queue.expected["inst-1"] = [&](UpdaterResult r) {
        ++calls;
        EXPECT_EQ(r.status, S::refused);
    };
    EXPECT_TRUE(b.queue.finish("inst-1", UpdaterResult(S::refused)));
    EXPECT_FALSE(b.queue.finish("inst-1", UpdaterResult(S::refused)));
    EXPECT_EQ(calls, 1);
}

TEST(UpdaterJobQueue, DeadlinesDoNotOutliveTheQueue) {
    ManualExecutor executor;
    {
        UpdaterJobQueue queue(executor);
        spawn(executor, queue.submit(UpdaterJob("c", JobKind::check), 5), [](Outcome<UpdaterResult>) {});
        executor.drain();
    }
    EXPECT_NO_FATAL_FAILURE(executor.advance(60));
}

}  // namespace
}  // namespace morvane
