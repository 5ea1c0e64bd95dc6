/*
 * Feeds raw request lines to the dispatcher that serves the updater and compares its answers
 * character for character, so the sorted key order counts too. A bench joins a manual executor, a
 * fake job queue and the dispatcher; sending a line runs the executor until the answer is ready. A
 * `job` request asks the queue for work, while a `done` request is checked first and only then
 * passed on, the queue deciding whether the job is known. The fake's records of takes and finished
 * jobs show whether a line got that far. The last test submits lines instead and collects the
 * answers through a callback.
 */
#include "PouchUI/Core/Socket/UpdaterDispatcher.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "model/Async/Executor.h"
#include "tests/ui/FakeHosts.h"

namespace morvane {
namespace {

using testing::FakeJobs;

struct UpdaterBench {
    ManualExecutor executor;
    std::shared_ptr<FakeJobs> jobs = std::make_shared<FakeJobs>();
    // Built from jobs, so it must stay declared below it. The bench keeps its own pointer to the
    // queue, so a test can reset the dispatcher's and still read the fake's records.
    UpdaterDispatcher dispatcher{jobs, "4.5.6"};

    // Handling a line finishes on the executor, so the executor has to be run before there is an
    // answer to return.
    std::string send(const std::string& line) { return runUntilDone(executor, dispatcher.handle(line)); }
};

// Both strings are pasted in unescaped: the job id must hold no quotes or backslashes, and the
// result must already be JSON text, such as {"status":"ok"}.
std::string doneLine(int id, const std::string& jobId, const std::string& result) {
    return R"({"v":1,"id":)" + std::to_string(id) + R"(,"op":"done","args":{"id":")" + jobId +
           R"(","result":)" + result + "}}";
}

// The sizes count the bytes before they are written as JSON. Zero gives an empty value, not a
// missing one.
std::string resultJSON(std::size_t manifestBytes, std::size_t signatureBytes) {
    UpdaterResult r(UpdaterResult::Status::ok);
    r.manifest = std::vector<std::uint8_t>(manifestBytes, 'm');
    r.signature = std::vector<std::uint8_t>(signatureBytes, 's');
    return Wire::encode(r.toJSON());
}

// The id is 0 when none could be read from the line.
std::string invalid(long long id) {
    return R"({"error":{"code":"invalid"},"id":)" + std::to_string(id) + R"(,"ok":false,"v":1})";
}
std::string notFound(int id) { return R"({"error":{"code":"notFound"},"id":)" + std::to_string(id) + R"(,"ok":false,"v":1})"; }
std::string done(int id) { return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":{},"v":1})"; }

TEST(UpdaterDispatcher, JobAnswersTheVersionAndTheNextJobWhenThereIsOne) {
    UpdaterBench b;
    const std::string job = R"({"v":1,"id":1,"op":"job","args":{}})";
    // Nothing waits.
    EXPECT_EQ(b.send(job), R"({"id":1,"ok":true,"result":{"agent":"4.5.6"},"v":1})");
    // Asking an empty queue counts as a take as well.
    EXPECT_EQ(b.jobs->takes, 1);

    b.jobs->waiting.push_back(UpdaterJob("job-1", UpdaterJob::Kind::download, UpdateChannel::stable, "5.0.0"));
    EXPECT_EQ(b.send(job),
              R"({"id":1,"ok":true,"result":{"agent":"4.5.6","job":{"channel":"stable","id":"job-1","kind":"download","version":"5.0.0"}},"v":1})");
    // Arguments of `job` are ignored.
    EXPECT_EQ(b.send(R"({"v":1,"id":2,"op":"job","args":null})"), R"({"id":2,"ok":true,"result":{"agent":"4.5.6"},"v":1})");

    // Without a queue `job` is not an error.
    b.dispatcher.jobs.reset();
    EXPECT_EQ(b.send(job), R"({"id":1,"ok":true,"result":{"agent":"4.5.6"},"v":1})");
    EXPECT_EQ(b.jobs->takes, 3);  // the last request found no queue to ask
}

TEST(UpdaterDispatcher, DoneChecksTheIdAndTheResultBeforeTheQueueSeesIt) {
    const std::string id64(64, 'j');
    const std::string id65(65, 'j');
    struct Case {
        std::string name;
        std::string line;
        std::string answer;
        bool reachesQueue;
    };
    // Each limit is tried at its last accepted size and one past it: 64 and 65 characters, 65,536
    // and 65,537 bytes of manifest, 1,024 and 1,025 of signature.
    const std::vector<Case> cases = {
        {"id of 64 characters", doneLine(3, id64, resultJSON(10, 10)), done(3), true},
        {"id of 65 characters", doneLine(3, id65, resultJSON(10, 10)), invalid(3), false},
        {"id of 64 Hangul syllables", doneLine(3, [] {
             // Each syllable takes three bytes in UTF-8, so this id is 192 bytes long and still
             // passes: the limit of 64 isn't counted in bytes. The id was never handed out, so the
             // queue answers notFound.
             std::string s;
             for (int i = 0; i < 64; ++i) s += "가";
             return s;
         }(), resultJSON(10, 10)), notFound(3), true},
        {"empty id", doneLine(3, "", resultJSON(1, 1)), invalid(3), false},
        {"id as a number", R"({"v":1,"id":3,"op":"done","args":{"id":7,"result":{"status":"ok"}}})", invalid(3), false},
        {"id missing", R"({"v":1,"id":3,"op":"done","args":{"result":{"status":"ok"}}})", invalid(3), false},
        {"args not an object", R"({"v":1,"id":3,"op":"done","args":"job"})", invalid(3), false},
        {"result missing", R"({"v":1,"id":3,"op":"done","args":{"id":"waiting"}})", invalid(3), false},
        {"result null", R"({"v":1,"id":3,"op":"done","args":{"id":"waiting","result":null}})", invalid(3), false},
        {"result of an unknown status", doneLine(3, "waiting", R"({"status":"great"})"), invalid(3), false},
        {"result without bytes", doneLine(3, "waiting", R"({"status":"offline"})"), done(3), true},
        {"manifest of 65,536 bytes", doneLine(3, "waiting", resultJSON(65536, 0)), done(3), true},
        {"manifest of 65,537 bytes", doneLine(3, "waiting", resultJSON(65537, 0)), invalid(3), false},
        {"signature of 1,024 bytes", doneLine(3, "waiting", resultJSON(100, 1024)), done(3), true},
        {"signature of 1,025 bytes", doneLine(3, "waiting", resultJSON(100, 1025)), invalid(3), false},
        {"unknown job", doneLine(3, "stranger", resultJSON(1, 1)), notFound(3), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new bench for each case, so that finished counts this line alone and no earlier case
        // has used up the "waiting" job.
        UpdaterBench b;
        b.jobs->handedOut = {id64, "waiting"};
        EXPECT_EQ(b.send(c.line), c.answer);
        // The fake records the calls it gets, not only those it accepts: the unknown job is
        // refused and still counts as one.
        EXPECT_EQ(b.jobs->finished.size(), c.reachesQueue ? 1u : 0u);
    }
}

TEST(UpdaterDispatcher, DoneTwiceForOneJobIsAnsweredAsTheQueueSays) {
    UpdaterBench b;
    b.jobs->handedOut = {"job-1"};
    const std::string line = doneLine(8, "job-1", R"({"status":"failed","refusal":{"en":"No.","ko":"아니요."}})");
    EXPECT_EQ(b.send(line), done(8));
    ASSERT_EQ(b.jobs->finished.size(), 1u);
    EXPECT_EQ(b.jobs->finished[0].second.status, UpdaterResult::Status::failed);
    EXPECT_EQ(b.jobs->finished[0].second.refusal, LocalizedText("No.", "아니요."));
    // The same line again is well formed, so it passes the checks; the refusal comes from the
    // queue, where the job is no longer open.
    EXPECT_EQ(b.send(line), notFound(8));

    // Without a queue nothing can take the result.
    b.dispatcher.jobs.reset();
    EXPECT_EQ(b.send(line), notFound(8));
}

TEST(UpdaterDispatcher, LinesThatAreNotRequestsAndOtherVersions) {
    UpdaterBench b;
    // Not JSON, so there is no id to echo and the answer carries 0.
    EXPECT_EQ(b.send("job"), invalid(0));
    EXPECT_EQ(b.send(R"({"v":1,"id":5,"op":"hello","args":{}})"), invalid(5));
    EXPECT_EQ(b.send(R"({"v":1,"id":5,"op":"job"})"), invalid(5));
    // 5.5 is not a whole number, so it is no usable id and the answer falls back to 0, whereas the
    // unknown op above keeps its 5.
    EXPECT_EQ(b.send(R"({"v":1,"id":5.5,"op":"job"})"), invalid(0));
    // Another version: no message, unlike the window protocol.
    EXPECT_EQ(b.send(R"({"v":2,"id":6,"op":"job","args":{}})"), R"({"error":{"code":"unsupported"},"id":6,"ok":false,"v":1})");
    // None of the refused lines may take a job, or that job would be handed out with nobody to do
    // it.
    EXPECT_EQ(b.jobs->takes, 0);
}

TEST(UpdaterDispatcher, SubmittedLinesAreAnsweredOnTheMainExecutorWithTheirIds) {
    UpdaterBench b;
    b.jobs->handedOut = {"a"};
    std::vector<std::string> answers;
    // Holds answers by reference, so answers must live until the executor has drained.
    const auto collect = [&answers](std::string line) { answers.push_back(std::move(line)); };
    b.dispatcher.submit(b.executor, doneLine(11, "a", R"({"status":"ok"})"), collect);
    b.dispatcher.submit(b.executor, R"({"v":1,"id":12,"op":"job","args":{}})", collect);
    EXPECT_TRUE(answers.empty());  // nothing runs until the executor does
    b.executor.drain();
    // The answers come in the order the lines were submitted, each with its own id.
    EXPECT_EQ(answers, (std::vector<std::string>{done(11), R"({"id":12,"ok":true,"result":{"agent":"4.5.6"},"v":1})"}));
}

}  // namespace
}  // namespace morvane
