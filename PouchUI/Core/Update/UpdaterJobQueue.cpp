// The updater's job queue: submit and wait, hand out by kind (checks before
// downloads before installs, each kind in submission order), deliver results,
// end jobs at their deadline or when the updater that took them is gone, and
// re-launch an updater that does not come.

#include "PouchUI/Core/Update/UpdaterJobQueue.h"

#include <algorithm>
#include <array>

#include "PouchUI/Core/Update/UpdaterLauncher.h"

namespace morvane {

std::shared_ptr<UpdaterJobQueue> UpdaterJobQueue::shared(Executor& main) {
    // Never destroyed: waiters are not abandoned while the process exits.
    static auto* queue = new std::shared_ptr<UpdaterJobQueue>(
        std::make_shared<UpdaterJobQueue>(main, [] { UpdaterLauncher::shared()->kick(); }));
    return *queue;
}

UpdaterJobQueue::~UpdaterJobQueue() {
    for (auto& [id, entry] : entries)
        if (entry.deadline) entry.deadline->cancel();
    if (rekick_) rekick_->cancel();
}

Task<UpdaterResult> UpdaterJobQueue::submit(UpdaterJob job, double timeout) {
    // Only the entry holds the producing side, so a queue that goes away
    // abandons its waiters instead of leaving them suspended.
    auto wait = [&] {
        CompletionSource<UpdaterResult> source(executor_);
        start(std::move(job), timeout, [source](UpdaterResult r) { source.setValue(std::move(r)); });
        return source.operator co_await();
    }();
    co_return co_await wait;
}

void UpdaterJobQueue::start(UpdaterJob job, double timeout, std::function<void(UpdaterResult)> resume) {
    const std::string id = job.id;
    std::weak_ptr<int> alive = alive_;
    auto deadline = executor_.postAfter(timeout, [this, alive, id] {
        if (alive.lock()) expire(id);
    });
    entries[id] = Entry{std::move(job), false, std::move(resume), std::move(deadline), {}};
    waiting.push_back(id);
    kicks[id] = 1;
    if (kick) kick();
    scheduleRekick();
}

void UpdaterJobQueue::scheduleRekick() {
    if (rekick_) return;
    std::weak_ptr<int> alive = alive_;
    rekick_ = executor_.postAfter(rekickAfter, [this, alive] {
        if (alive.lock()) rekickNow();
    });
}

void UpdaterJobQueue::rekickNow() {
    rekick_.reset();
    std::vector<std::string> due;
    for (const auto& id : waiting) {
        auto k = kicks.find(id);
        if (k != kicks.end() && k->second < maxKicks) due.push_back(id);
    }
    if (due.empty()) return;
    for (const auto& id : due) ++kicks[id];
    if (kick) kick();
    scheduleRekick();
}

std::optional<UpdaterJob> UpdaterJobQueue::take(const std::shared_ptr<Cancellation>& gone) {
    using K = UpdaterJob::Kind;
    for (K kind : std::array{K::check, K::download, K::install}) {
        for (auto it = waiting.begin(); it != waiting.end(); ++it) {
            auto entry = entries.find(*it);
            if (entry == entries.end() || entry->second.job.kind != kind) continue;
            const std::string id = *it;
            waiting.erase(it);
            entry->second.taken = true;
            kicks.erase(id);
            // The watch lives in the entry: a job that ends first drops it.
            if (gone && kind != K::install) {
                std::weak_ptr<int> alive = alive_;
                entry->second.taker = gone->watch([this, alive, id] {
                    if (alive.lock()) expire(id);
                });
            }
            return entry->second.job;
        }
    }
    return std::nullopt;
}

bool UpdaterJobQueue::finish(const std::string& jobId, const UpdaterResult& result) {
    if (auto it = entries.find(jobId); it != entries.end()) {
        Entry entry = std::move(it->second);
        entries.erase(it);
        if (entry.deadline) entry.deadline->cancel();
        std::erase(waiting, jobId);
        kicks.erase(jobId);
        entry.resume(result);
        return true;
    }
    if (auto it = expected.find(jobId); it != expected.end()) {
        auto handler = std::move(it->second);
        expected.erase(it);
        if (handler) handler(result);
        return true;
    }
    return std::find(abandoned.begin(), abandoned.end(), jobId) != abandoned.end();
}

void UpdaterJobQueue::expire(const std::string& id) {
    auto it = entries.find(id);
    if (it == entries.end()) return;
    Entry entry = std::move(it->second);
    entries.erase(it);
    if (entry.deadline) entry.deadline->cancel();
    std::erase(waiting, id);
    kicks.erase(id);
    abandon(id);
    entry.resume(UpdaterResult(entry.taken ? UpdaterResult::Status::failed : UpdaterResult::Status::timeout));
}

void UpdaterJobQueue::abandon(const std::string& id) {
    abandoned.push_back(id);
    while (abandoned.size() > maxAbandoned) abandoned.pop_front();
}

}  // namespace morvane
