/*
 * Turns one updater line into one answer line: the text is decoded into a request, the synchronous
 * handler serves it against the job queue, and the response is encoded again. `job` hands work out
 * and `done` brings its result back under the id the updater sends. The queue is held weakly and
 * locked anew for every request, so it may vanish between the two; `job` then answers without a
 * job and `done` with notFound.
 */
#include "PouchUI/Core/Socket/UpdaterDispatcher.h"

#include <optional>
#include <utility>

#include "PouchUI/Core/Shell/AgentVersion.h"
#include "PouchUI/Core/Socket/WireAnswer.h"
#include "PouchUI/Core/Words/UserCharacters.h"

namespace morvane {

namespace {
using Code = PouchError::Code;
}

UpdaterDispatcher::UpdaterDispatcher(std::weak_ptr<UpdaterJobs> jobs)
    : UpdaterDispatcher(std::move(jobs), AgentVersion::current()) {}

UpdaterDispatcher::UpdaterDispatcher(std::weak_ptr<UpdaterJobs> jobs, std::string agentVersion)
    : jobs(std::move(jobs)), agentVersion(std::move(agentVersion)) {}

Task<std::string> UpdaterDispatcher::handle(std::string line) {
    // Gives null instead of throwing when no shared_ptr owns the dispatcher, so one held by value
    // works too.
    const auto keepAlive = weak_from_this().lock();
    std::optional<UpdaterRequest> request;
    try {
        request = UpdaterRequest::fromJSON(Wire::decode(line));
    } catch (...) {
    }
    // The raw line is searched again for its id, so a line that holds "id":7 but is no valid
    // request is still answered under 7.
    if (!request) co_return WireAnswer::encode(WireResponse(WireAnswer::idOf(line), PouchError(Code::invalid)));
    co_return WireAnswer::encode(handle(*request, co_await currentCancellation()));
}

WireResponse UpdaterDispatcher::handle(const UpdaterRequest& request, const std::shared_ptr<Cancellation>& gone) {
    try {
        if (request.v != Wire::version) return WireResponse(request.id, PouchError(Code::unsupported));
        switch (request.op) {
            case UpdaterOp::job: {
                // Built as an object and made a value once whole (GCC
                // misreads the move of a value that grew in place as a read
                // of unset bytes).
                JSONValue::Object answer;
                answer.insert_or_assign("agent", JSONValue(agentVersion));
                if (auto queue = jobs.lock()) {
                    // An empty queue and a missing one look alike to the updater: the answer has
                    // `agent` and no `job`.
                    if (auto job = queue->take(gone)) answer.insert_or_assign("job", Wire::from(*job));
                }
                return WireResponse(request.id, JSONValue(std::move(answer)));
            }
            case UpdaterOp::done:
                return done(request);
        }
        return WireResponse(request.id, PouchError(Code::invalid));
    } catch (...) {
        // Nothing above fails but for lack of memory.
        return WireResponse(request.id, PouchError(Code::internal));
    }
}

WireResponse UpdaterDispatcher::done(const UpdaterRequest& request) {
    const auto refuse = [&request](Code code) { return WireResponse(request.id, PouchError(code)); };

    const JSONValue* id = request.args.find("id");
    if (!id || !id->isString() || id->asString().empty() ||
        !userCharactersAtMost(id->asString(), maxJobIdCharacters))
        return refuse(Code::invalid);

    const JSONValue* member = request.args.find("result");
    if (!member) return refuse(Code::invalid);
    std::optional<UpdaterResult> result;
    try {
        result = Wire::decode<UpdaterResult>(*member);
    } catch (...) {
        return refuse(Code::invalid);
    }
    // An absent manifest or signature passes. A signature of 1024 bytes fits and one of 1025 is
    // refused, before the queue has seen the result.
    if ((result->manifest && result->manifest->size() > maxManifestBytes) ||
        (result->signature && result->signature->size() > maxSignatureBytes))
        return refuse(Code::invalid);

    const auto queue = jobs.lock();
    // A queue that is gone and a queue that turns the result down both end in notFound below.
    if (queue && queue->finish(id->asString(), *result)) return WireResponse(request.id, JSONValue::object());
    return refuse(Code::notFound);
}

void UpdaterDispatcher::submit(Executor& main, std::string line, std::function<void(std::string)> answer,
                               std::shared_ptr<Cancellation> gone) {
    spawn(main, withCancellation(std::move(gone), handle(std::move(line))), [answer = std::move(answer)](Outcome<std::string> outcome) {
        if (!answer) return;
        // A task that failed still sends a line, under id 0.
        answer(outcome.ok() ? std::move(outcome.value()) : std::string(WireAnswer::unencodable));
    });
}

}  // namespace morvane
