// Moving between keys loaded and keys wiped: lock, unlock and the system's
// events; and the re-seal that brings stored records onto the trusted
// keyring generation after this computer changed the keys.

#include "PouchCore/Crypto/KEnvelopeOpen.h"
#include "PouchCore/Engine/ItemSupport.h"
#include "PouchCore/Engine/KeyMessages.h"
#include "PouchCore/Engine/Pouch.h"

namespace morvane {

using namespace keyMessages;

namespace {

// The names of a value's records: the base, then base-c1 ... for each part.
std::vector<std::string> bodyRecordNames(const std::string& base, std::int64_t parts) {
    std::vector<std::string> names{base};
    for (std::int64_t k = 1; k < parts; ++k) names.push_back(base + "-c" + std::to_string(k));
    return names;
}

}  // namespace

// ---------------------------------------------------------------- lock and unlock

void Pouch::lock() {
    // A prompt still open for an operation ends with it: what the owner
    // types once back must not complete a change the lock interrupted.
    if (env_.authenticator) env_.authenticator->cancelPending();
    endAuthSessions();
    letKeysGo();
    clipboard_->clearIfOurs();
    notify(PouchChange{PouchChange::state, PouchChange::locked});
}

Task<void> Pouch::unlock(std::string reason) {
    auto self = shared_from_this();
    try {
        if (!trusted_ || setup_ != PouchSetup::ready) throw noPouchYet();
        // Re-sealing writes records.
        if (s_.resealTo) co_await readSigner();
        auto surfaceSession = session(currentSurface());
        auto context = co_await surfaceSession->authenticate(reason);
        // The pouch may have gone while the prompt was open.
        if (!trusted_ || setup_ != PouchSetup::ready) {
            surfaceSession->end(false);
            throw noPouchYet();
        }
        try {
            co_await generationKeyReady(context.get());
            // ... or while the keyring was read.
            if (!trusted_ || setup_ != PouchSetup::ready) throw noPouchYet();
            generationKey(trusted_->keyring.gen, context.get());
        } catch (...) {
            surfaceSession->end(false);
            throw pouchErrorFrom(std::current_exception());
        }
        replayHeld();
        if (s_.resealTo) resealRecords(context.get());
        saveState();
        flushOutbox();
        if (s_.settings.lockMode == LockMode::always) {
            surfaceSession->end(false);
            wipeKeys();
        }
        notify(PouchChange{PouchChange::items, PouchChange::state});
    } catch (...) {
        throw pouchErrorFrom(std::current_exception());
    }
}

// ---------------------------------------------------------------- system events

Task<void> Pouch::resumeAfterWake(std::weak_ptr<Pouch> weak) {
    if (auto pouch = weak.lock()) {
        co_await pouch->continueJoin();
    } else {
        co_return;
    }
    if (auto pouch = weak.lock()) {
        try {
            co_await pouch->syncNow();
        } catch (...) {
            pouch->log({"a sync after waking failed: ", codeOf(std::current_exception())});
        }
    }
}

void Pouch::handle(SystemEvent event) {
    switch (event) {
    case SystemEvent::sleep:
    case SystemEvent::screenLocked:
    case SystemEvent::screensaver:
    case SystemEvent::userSwitched:
    case SystemEvent::quit: lock(); return;
    case SystemEvent::sessionEnded:
        session(currentSurface())->end(false);
        letKeysGo();
        notify(PouchChange::state);
        return;
    case SystemEvent::wake:
    case SystemEvent::screenUnlocked: {
        Task<void> resume = resumeAfterWake(weak_from_this());
        if (mainExecutor_) {
            spawn(*mainExecutor_, std::move(resume));
        } else {
            SchedulerExecutor viaScheduler(env_.scheduler);
            spawn(viaScheduler, std::move(resume));
        }
        return;
    }
    }
}

// ---------------------------------------------------------------- re-sealing

bool Pouch::resealRecords(AuthContext* context) {
    std::optional<RecordWriter> writer;
    try {
        writer = recordWriter();
    } catch (...) {
        return false;
    }
    if (!writer || !trusted_ || writer->gen != trusted_->keyring.gen) return false;
    const std::int64_t gen = writer->gen;
    const auto publicKey = s_.valuesPublic.find(std::to_string(gen));
    if (publicKey == s_.valuesPublic.end()) return false;
    const Bytes valuesPublic = publicKey->second;

    s_.resealTo = gen;
    saveState();

    std::vector<std::string> ids;
    for (const auto& [id, head] : s_.heads) ids.push_back(id);  // ascending
    bool done = true;
    for (const auto& id : ids) {
        const auto found = s_.heads.find(id);
        if (found == s_.heads.end() || found->second.purgedAt) continue;
        const auto record = s_.headRecords.find(id);
        if (record == s_.headRecords.end()) continue;
        try {
            HeadDoc head = found->second;
            bool changed = false;
            // The old records go only once the new head names the new ones,
            // so a failure part-way never leaves a head without its value.
            std::vector<std::string> superseded;
            // The value records written for a head that is not stored in the
            // end name nothing: they go again, here and from the outbox.
            std::vector<std::string> fresh;
            try {
                if (head.body && head.valueGen < gen) {
                    SecretBytes value = openValue(head, context);
                    WipeOnExit valueWipe{value};
                    const std::string base = "b-" + newRecordId(*random_);
                    const std::int64_t parts = sealValueChunks(value, head.id, base, *writer, valuesPublic, &fresh);
                    for (auto& name : bodyRecordNames(*head.body, head.parts)) superseded.push_back(std::move(name));
                    if (tracksDuplicates(head.kind, static_cast<std::int64_t>(value.count())))
                        head.dup = duplicateTag(value, gen);
                    else
                        head.dup.reset();
                    head.body = base;
                    head.parts = parts;
                    head.valueGen = gen;
                    changed = true;
                }
                if (head.prev && head.prev->valueGen < gen) {
                    PrevBody& prev = *head.prev;
                    HeadDoc carrier;
                    carrier.id = head.id;
                    carrier.body = prev.body;
                    carrier.parts = prev.parts;
                    carrier.size = prev.size;
                    carrier.valueGen = prev.valueGen;
                    SecretBytes value = openValue(carrier, context);
                    WipeOnExit valueWipe{value};
                    const std::string base = "b-" + newRecordId(*random_);
                    const std::int64_t parts = sealValueChunks(value, head.id, base, *writer, valuesPublic, &fresh);
                    for (auto& name : bodyRecordNames(prev.body, prev.parts)) superseded.push_back(std::move(name));
                    prev.body = base;
                    prev.parts = parts;
                    prev.valueGen = gen;
                    changed = true;
                }
                if (!changed) {
                    bool current = false;
                    if (isSafeRecordName(record->second)) {
                        if (auto bytes = store_->read(record->second)) {
                            try {
                                const KParsedEnvelope envelope = openEnvelope(*bytes);
                                for (const auto& wrap : envelope.wraps) {
                                    if (wrap.kind != KWrap::Kind::vault) continue;
                                    current = wrap.gen >= gen;
                                    break;
                                }
                            } catch (...) {
                            }
                        }
                    }
                    changed = !current;
                }
                if (changed) sealHead(head, *writer);
            } catch (...) {
                for (const auto& name : fresh) {
                    // One the cloud already has is deleted there too.
                    if (s_.systemFields.count(name))
                        queueDelete(name);
                    else
                        discardNewRecord(name);
                }
                throw;
            }
            for (const auto& name : superseded) queueDelete(name);
        } catch (...) {
            log({"a re-seal waits: ", codeOf(std::current_exception())});
            done = false;
        }
    }
    if (done) s_.resealTo.reset();
    return done;
}

}  // namespace morvane
