/*
 * Plays both ends of a synced record zone in memory. The server half keeps each record with a tag,
 * plus a log of the names that changed, behind one mutex. The transport half queues saves and
 * deletes, pushes them in sendNow() and reads the log from its token onwards in fetchNow(). To
 * replace a record, a save must carry the tag of the stored copy, or it comes back as a conflict.
 * start() has to come before a send or a fetch, and what they did reaches the delegate, not the
 * awaiting caller.
 */
#include "PouchCore/Ports/MemoryCloud.h"

#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

namespace morvane {

namespace {

// The lead byte tells how many continuation bytes follow, and each of those adds six bits to cp.
// E2 82 AC gives 0x2, then 0x82, then 0x20AC, which passes.
bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last continuation byte sits at i + extra, so this refuses a sequence cut off by the
        // end of the text.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past 0x10FFFF: E0 80 80 decodes to 0 and
        // fails. Two-byte forms need no test here, since the lead bytes C0 and C1 were refused
        // above.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// A decimal integer with an optional sign; none for anything else,
// including a number too large for 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view s) {
    // from_chars accepts a minus but no plus, so the plus is stripped by hand; "++5", "+-5" and a
    // lone "+" are then refused.
    const bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || s.front() == '+' || (plus && s.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Parsing must have reached the end of the text, so "12x" gives none and not 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Borrows the bytes without copying, so the view must not outlive them.
std::string_view textView(const CloudBytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

// ---- server -------------------------------------------------------------

MemoryCloudServer::MemoryCloudServer(std::string accountName) : accountName_(std::move(accountName)) {}

bool MemoryCloudServer::online() const {
    std::lock_guard g(lock_);
    return online_;
}
void MemoryCloudServer::setOnline(bool online) {
    std::lock_guard g(lock_);
    online_ = online;
}
CloudAccount MemoryCloudServer::account() const {
    std::lock_guard g(lock_);
    return account_;
}
void MemoryCloudServer::setAccount(CloudAccount account) {
    std::lock_guard g(lock_);
    account_ = account;
}
bool MemoryCloudServer::full() const {
    std::lock_guard g(lock_);
    return full_;
}
void MemoryCloudServer::setFull(bool full) {
    std::lock_guard g(lock_);
    full_ = full;
}

std::vector<std::string> MemoryCloudServer::recordNames() const {
    std::lock_guard g(lock_);
    std::vector<std::string> names;
    names.reserve(records_.size());
    for (const auto& [name, stored] : records_) names.push_back(name);  // the map keeps them sorted
    return names;
}

std::optional<CloudBytes> MemoryCloudServer::payload(const std::string& name) const {
    std::lock_guard g(lock_);
    const auto it = records_.find(name);
    if (it == records_.end()) return std::nullopt;
    return it->second.record.payload;
}

std::vector<CloudBytes> MemoryCloudServer::allPayloads() const {
    std::lock_guard g(lock_);
    std::vector<CloudBytes> out;
    out.reserve(records_.size());
    for (const auto& [name, stored] : records_) out.push_back(stored.record.payload);
    return out;
}

bool MemoryCloudServer::zoneMissing() const {
    std::lock_guard g(lock_);
    return !zone_;
}

std::int64_t MemoryCloudServer::zoneEpoch() const {
    std::lock_guard g(lock_);
    return zoneEpoch_;
}

// The new tag makes a later save that still carries the old one a conflict, and the log entry lets
// fetches pick the change up. Neither the zone nor the quota is looked at.
void MemoryCloudServer::overwrite(const std::string& name, const CloudBytes& payload, const std::string& type) {
    std::lock_guard g(lock_);
    ++tagCounter_;
    records_[name] = Stored{CloudRecord{name, type, payload, 2, std::nullopt}, tagCounter_};
    ++seq_;
    log_.emplace_back(seq_, name);
}

void MemoryCloudServer::attackerDelete(const std::string& name) {
    std::lock_guard g(lock_);
    removeLocked(name);
}

// The sequence restarts at zero, so a token from the old log would skip entries of the new one;
// the raised epoch tells transports to drop it. tagCounter_ keeps counting, so an old tag is not
// given out again. Saves fail until markZonePresent().
void MemoryCloudServer::deleteZone() {
    std::lock_guard g(lock_);
    records_.clear();
    log_.clear();
    seq_ = 0;
    ++zoneEpoch_;
    zone_ = false;
}

CloudBytes MemoryCloudServer::systemFields(std::int64_t tag) {
    const std::string text = "tag:" + std::to_string(tag);
    return CloudBytes(text.begin(), text.end());
}

// Reads back what systemFields() writes: "tag:7" gives 7, while "tag:" and "tag:7a" give none.
std::optional<std::int64_t> MemoryCloudServer::tag(const std::optional<CloudBytes>& systemFields) {
    if (!systemFields) return std::nullopt;
    const std::string_view text = textView(*systemFields);
    if (!isValidUTF8(text) || !text.starts_with("tag:")) return std::nullopt;
    return parseDecimal(text.substr(4));
}

// A missing zone or a full server is reported before tags are compared, so a full server refuses
// updates as well as new records. A name not stored yet is accepted whatever tag it brings. With 5
// stored, fields of "tag:4" or none conflict, while "tag:5" is saved under the next tag.
MemoryCloudServer::SaveOutcome MemoryCloudServer::save(const CloudRecord& record) {
    std::lock_guard g(lock_);
    if (!zone_) return SaveOutcome::failedWith("zoneNotFound");
    if (full_) return SaveOutcome::failedWith("quotaExceeded");
    const auto it = records_.find(record.recordName);
    if (it != records_.end()) {
        const auto incoming = tag(record.systemFields);
        if (!incoming || *incoming != it->second.tag) {
            CloudRecord server = it->second.record;
            // Stored copies carry no system fields, so the current tag is added here; a retry that
            // carries it will match unless the record changes again.
            server.systemFields = systemFields(it->second.tag);
            return SaveOutcome::conflictWith(std::move(server));
        }
    }
    ++tagCounter_;
    CloudRecord stored = record;
    stored.systemFields.reset();
    records_[record.recordName] = Stored{std::move(stored), tagCounter_};
    ++seq_;
    log_.emplace_back(seq_, record.recordName);
    return SaveOutcome::savedWith(systemFields(tagCounter_));
}

// Compares no tags, so unlike save() it can't conflict.
void MemoryCloudServer::remove(const std::string& name) {
    std::lock_guard g(lock_);
    removeLocked(name);
}

// The caller must hold lock_, which is not recursive. An unknown name adds no log entry, so no
// fetch reports it.
void MemoryCloudServer::removeLocked(const std::string& name) {
    if (records_.erase(name) == 0) return;
    ++seq_;
    log_.emplace_back(seq_, name);
}

// The log holds only names; each is looked up in the current records, so a name changed many times
// is reported once, in its latest state. With entries (1, a), (2, b), (3, a) and since at 1, the
// result has b, then a, and seq 3.
MemoryCloudServer::Changes MemoryCloudServer::changes(std::int64_t since) const {
    std::lock_guard g(lock_);
    Changes out;
    std::unordered_set<std::string> seen;
    for (const auto& [seq, name] : log_) {
        // The order of the tests matters: an entry at or before since must not put its name into
        // seen, or a later change to it would be dropped.
        if (seq <= since || !seen.insert(name).second) continue;
        const auto it = records_.find(name);
        if (it != records_.end()) {
            CloudRecord record = it->second.record;
            record.systemFields = systemFields(it->second.tag);
            out.records.push_back(std::move(record));
        } else {
            out.deleted.push_back(name);
        }
    }
    out.seq = seq_;
    return out;
}

void MemoryCloudServer::markZonePresent() {
    std::lock_guard g(lock_);
    zone_ = true;
}

// ---- transport ----------------------------------------------------------

// Parks a fetch until releaseFetch() resumes it.
struct MemoryCloud::Park {
    MemoryCloud* cloud;
    bool await_ready() const noexcept { return false; }
    // The bare handle owns nothing: the coroutine must still exist when releaseFetch() resumes it.
    void await_suspend(std::coroutine_handle<> h) { cloud->held_.push_back(h); }
    void await_resume() const noexcept {}
};

MemoryCloud::MemoryCloud(std::shared_ptr<MemoryCloudServer> server) : server_(std::move(server)) {}

MemoryCloud::~MemoryCloud() = default;

// Splits the state at its colons: "12:3" gives token_ 12 and epoch_ 3. Pieces that are empty or no
// number are skipped, and both values change only if exactly two numbers remain.
void MemoryCloud::start(const std::optional<CloudBytes>& state) {
    if (state) {
        const std::string_view text = textView(*state);
        if (isValidUTF8(text)) {
            std::vector<std::int64_t> numbers;
            std::size_t from = 0;
            while (from <= text.size()) {
                const auto colon = text.find(':', from);
                const auto piece = text.substr(from, colon == std::string_view::npos ? text.size() - from : colon - from);
                if (!piece.empty()) {
                    if (const auto n = parseDecimal(piece)) numbers.push_back(*n);
                }
                if (colon == std::string_view::npos) break;
                from = colon + 1;
            }
            if (numbers.size() == 2) {
                token_ = numbers[0];
                epoch_ = numbers[1];
            }
        }
    }
    started_ = true;
    // Makes the next sendNow() mark the zone present before its saves.
    needsZone_ = true;
}

// Queued work is dropped unsent. token_ and epoch_ stay, so a start() without a state goes on from
// them.
void MemoryCloud::stop() {
    started_ = false;
    pendingSaves_.clear();
    pendingDeletes_.clear();
}

Task<CloudAccount> MemoryCloud::accountStatus() { co_return server_->account(); }

void MemoryCloud::checkAccount() const {
    if (!server_->online()) throw PouchError(PouchError::Code::offline);
    if (server_->account() != CloudAccount::available) throw cloudNotSignedIn();
}

Task<std::string> MemoryCloud::accountIdentity() {
    checkAccount();
    co_return server_->accountName();
}

void MemoryCloud::ensureZone() {
    ++zoneRequests_;
    needsZone_ = true;
}

// A name sits in at most one queue, as the later request replaces the earlier. Deletes are handled
// last, so a name in both lists ends up deleted.
void MemoryCloud::enqueue(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes) {
    for (const auto& record : saves) {
        pendingSaves_.insert_or_assign(record.recordName, record);
        pendingDeletes_.erase(record.recordName);
    }
    for (const auto& name : deletes) {
        pendingSaves_.erase(name);
        pendingDeletes_.insert(name);
    }
}

// Every check that throws comes before the queues are emptied, so an offline, signed-out or
// blocked send keeps its work for the next try.
Task<void> MemoryCloud::sendNow() {
    if (!started_) throw cloudNotSignedIn();
    checkAccount();
    if (sendBlocked_) throw PouchError(PouchError::Code::offline);
    // Keep the server for the whole send, should it be swapped meanwhile.
    const auto server = server_;
    // Has to precede the saves, which fail with zoneNotFound while the zone is missing. Once the
    // flag is cleared, a zone deleted later stays missing until ensureZone() or start() sets it
    // again.
    if (needsZone_) {
        server->markZonePresent();
        needsZone_ = false;
    }
    // Both queues are sorted by name; what fails is not queued again.
    auto saves = std::exchange(pendingSaves_, {});
    auto deletes = std::exchange(pendingDeletes_, {});

    CloudSendResult result;
    for (const auto& [name, record] : saves) {
        auto outcome = server->save(record);
        switch (outcome.kind) {
            case MemoryCloudServer::SaveOutcome::Kind::saved:
                result.saved.push_back({name, std::move(outcome.systemFields)});
                break;
            case MemoryCloudServer::SaveOutcome::Kind::conflict:
                result.conflicts.push_back({name, std::move(*outcome.server)});
                break;
            case MemoryCloudServer::SaveOutcome::Kind::failed:
                result.failed.push_back({name, std::move(outcome.error), false});
                break;
        }
    }
    for (const auto& name : deletes) {
        server->remove(name);
        // Reported as deleted even if the server held no such record.
        result.deleted.push_back(name);
    }
    // Counts sends that had nothing queued too, though the delegate isn't told of those.
    ++sends_;
    if (!result.isEmpty()) {
        if (auto d = delegate()) d->cloudSent(result);
    }
    co_return;
}

Task<void> MemoryCloud::fetchNow() {
    if (!started_) throw cloudNotSignedIn();
    // Parks before anything is read, so a released fetch sees the account, server and epoch as
    // they are by then.
    if (fetchHangs_) co_await Park{this};
    checkAccount();
    const auto server = server_;
    const auto serverEpoch = server->zoneEpoch();
    // A different epoch means token_ belongs to another log. With token_ at 9 and a new log of
    // three entries, nothing would be found; from 0 all three are. The delegate hears of the
    // deletion before it gets any new records.
    if (serverEpoch != epoch_) {
        epoch_ = serverEpoch;
        token_ = 0;
        if (auto d = delegate()) d->cloudZoneDeleted();
    }
    auto changes = server->changes(token_);
    // Moved on before the delegate is called, so a fetch started from there doesn't read the same
    // changes again.
    token_ = changes.seq;
    if (!changes.records.empty() || !changes.deleted.empty()) {
        if (auto d = delegate()) d->cloudFetched(changes.records, changes.deleted);
    }
    // Comes after the records, and also when nothing changed, so the state handed over doesn't run
    // ahead of what the delegate was given.
    if (auto d = delegate()) d->cloudStateChanged(stateBytes());
}

void MemoryCloud::releaseFetch() {
    // Cleared before resuming, so a fetch started by resumed code doesn't park unless the flag is
    // set again.
    fetchHangs_ = false;
    // Taken out first: a resumed fetch may park again or release others.
    auto parked = std::exchange(held_, {});
    for (auto h : parked) h.resume();
}

// Writes the form that start() reads back.
CloudBytes MemoryCloud::stateBytes() const {
    const std::string text = std::to_string(token_) + ":" + std::to_string(epoch_);
    return CloudBytes(text.begin(), text.end());
}

}  // namespace morvane
