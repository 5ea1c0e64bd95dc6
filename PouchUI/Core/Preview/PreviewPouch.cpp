/*
 * Plays a pouch from memory: the heads of live and deleted items sit in two lists, while their
 * values, current and previous, sit in maps keyed by item id, so moving a head between the lists
 * leaves its value where it is. Methods that need the user's presence go through authenticate,
 * which records the prompt and throws the configured outcome. A change then edits the lists,
 * usually adds a history line, and ends in notify, which refreshes the item count before observers
 * hear of it. Undo steps are closures kept under one-use tokens, and they hold the pouch weakly.
 */
#include "PouchUI/Core/Preview/PreviewPouch.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

#include "PouchCore/Crypto/KRandom.h"
#include "PouchUI/Core/Hotkey/HotkeySpec.h"
#include "PouchUI/Core/Preview/PreviewData.h"
#include "PouchUI/Core/Words/Words.h"
#include "model/Hex.h"

namespace morvane {

namespace {

using Code = PouchError::Code;

// Seconds for which one confirmation also covers later requests; authenticate lists the cases
// where it doesn't.
constexpr double confirmationReuse = 30;
constexpr std::size_t titleLimit = 60;
constexpr std::size_t reasonLimit = 60;

// A uniform number from 0 to bound - 1; bound must not be 0. Draws at or above the largest usable
// multiple of bound are thrown away, since a plain remainder would favour small results. For 24
// the limit is 2^64 - 16, so the top 16 values are drawn again.
std::uint64_t randomBelow(std::uint64_t bound) {
    KSystemRandom random;
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound);
    for (;;) {
        std::array<std::uint8_t, 8> bytes{};
        random.fill(bytes);
        std::uint64_t n = 0;
        std::memcpy(&n, bytes.data(), sizeof n);
        if (n < limit) return n % bound;
    }
}

// Counts the Unicode scalars of UTF-8 text by skipping continuation bytes (10xxxxxx): a Korean
// syllable takes three bytes and counts as one.
std::size_t scalarCount(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Limits in bytes, not characters: 10 MiB for a file, 256 KiB for a note, 64 KiB for the rest. A
// value of exactly the limit still passes in tuckIn.
std::size_t sizeLimit(ItemKind kind) {
    switch (kind) {
        case ItemKind::file: return 10'485'760;
        case ItemKind::note: return 262'144;
        default: return 65'536;
    }
}

// Prompt texts are taken in English whatever language the settings hold.
std::string reasonText(WordKey key) { return Words(Language::en).t(key); }

// What tuckIn throws while newKeyPending is set; a successful unlock ends that state.
PouchError newKeyError() {
    return PouchError(Code::locked,
                      LocalizedText("Your pouch has a new key since a change on another computer. Open Morvane with "
                                    "your password once, then try again.",
                                    "다른 컴퓨터에서 변경이 있어 파우치에 새 키가 생겼습니다. 암호로 모르베인을 한 번 연 "
                                    "뒤 다시 시도하십시오."));
}

// What openWithRecoveryKey throws while otherRootHere is set and the caller has not agreed to
// replace the root.
PouchError otherRootError() {
    return PouchError(Code::confirmNeeded,
                      LocalizedText("This computer's keyring already holds a different pouch key, so Morvane didn't "
                                    "replace it.",
                                    "이 컴퓨터의 키링에 이미 다른 파우치 키가 있어 모르베인이 바꾸지 않았습니다."));
}

// Several byte runs joined into one new secret.
SecretBytes joined(std::initializer_list<std::span<const std::uint8_t>> parts) {
    // The size is summed first so that the secret is written once into a buffer of its final
    // length and is not left behind in outgrown ones.
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    SecretBytes out = SecretBytes::zeros(total);
    out.withMutableBytes([&](std::span<std::uint8_t> bytes) {
        std::size_t at = 0;
        for (auto p : parts) {
            // An empty span may have a null pointer, which memcpy must not be given even for zero
            // bytes.
            if (!p.empty()) std::memcpy(bytes.data() + at, p.data(), p.size());
            at += p.size();
        }
    });
    return out;
}

// A view of the text's own bytes, not a copy: the text has to outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::array<std::string_view, 24> passphraseWords = {
    "anchor", "basket", "candle", "dolphin", "ember",  "fabric", "garden", "grid",
    "harbor", "hollow", "island", "linen",   "lumber", "maple",  "orbit",  "pocket",
    "quarry", "ribbon", "saddle", "sauce",   "timber", "velvet", "violet", "walnut"};

// Leaves out I, O, 0 and 1, which are easily misread when a key is copied by hand.
constexpr std::string_view recoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Works on any list whose elements have an id, so heads and computers share it. Gives end() when
// there is no match; the iterator must not be used after the list is changed.
template <class List>
auto findId(List& list, const std::string& id) {
    return std::find_if(list.begin(), list.end(), [&](const auto& h) { return h.id == id; });
}

template <class List>
void eraseId(List& list, const std::string& id) {
    std::erase_if(list, [&](const auto& h) { return h.id == id; });
}

// Wipes the bytes before the map gives up the entry; an id without a value is fine. Use it instead
// of a bare erase wherever a value is to be gone for good.
void dropValue(std::map<std::string, SecretBytes>& values, const std::string& id) {
    if (auto it = values.find(id); it != values.end()) {
        it->second.wipe();
        values.erase(it);
    }
}

}  // namespace

// The prefix, a hyphen and 8 random bytes in hex. History lines and undo tokens use it; item ids
// come from newItemId instead.
std::string randomId(const std::string& prefix) {
    std::array<std::uint8_t, 8> bytes{};
    KSystemRandom().fill(bytes);
    std::string out = prefix + "-";
    appendHex(out, bytes);
    return out;
}

// ---------------------------------------------------------------- construction

PreviewPouch::PreviewPouch(std::shared_ptr<PreviewClipboard> clipboard_, Clock now_, bool empty,
                           std::optional<std::int64_t> count)
    : clipboard(std::move(clipboard_)), now(std::move(now_)) {
    const Date t = now();
    if (!empty) {
        auto samples = PreviewData::things(t);
        // Only a count below the number of samples shortens the list: 3 keeps the first three,
        // while a negative or larger one keeps them all. The deleted sample is added either way.
        if (count && *count >= 0 && static_cast<std::size_t>(*count) < samples.size())
            samples.resize(static_cast<std::size_t>(*count));
        auto gone = PreviewData::deleted(t);
        // The value is moved out under the head's id before the head itself is moved, since the id
        // is still needed as the key.
        for (auto& [h, v] : samples) {
            values_.insert_or_assign(h.id, std::move(v));
            items_.push_back(std::move(h));
        }
        for (auto& [h, v] : gone) {
            values_.insert_or_assign(h.id, std::move(v));
            deleted_.push_back(std::move(h));
        }
    }
    settings_ = PouchSettings{};
    settings_.openAtLogin = true;
    settings_.hotkey = "ctrl+opt+cmd+v";
    settings_.clipboardSeconds = 30;
    settings_.lockMode = LockMode::withMac;
    settings_.language = std::nullopt;
    settings_.appearance = Appearance::system;
    settings_.dockIconWhileOpen = true;
    settings_.updates = UpdateMode::automatic;

    SyncState sync;
    sync.status = SyncState::Status::upToDate;
    sync.lastSyncAt = t;
    // Built after the samples are in place, because the item count is taken from items_ here.
    state_ = PouchState(true, false, LockMode::withMac, false, true, static_cast<std::int64_t>(items_.size()), 100,
                        sync, "mina-desktop");

    DeviceInfo studio;
    studio.id = "d1";
    studio.name = "mina-desktop";
    studio.model = "Desktop workstation";
    studio.joinedAt = t - Seconds(691'200);
    studio.isThisMac = true;
    DeviceInfo laptop;
    laptop.id = "d2";
    laptop.name = "mina-laptop";
    laptop.model = "Laptop";
    laptop.joinedAt = t - Seconds(604'800);
    laptop.lastSeenAt = t - Seconds(7'200);
    laptop.isThisMac = false;
    macs_ = {studio, laptop};

    HistoryLine copied;
    copied.id = "h1";
    copied.at = t - Seconds(7'200);
    copied.mac = "mina-desktop";
    copied.what = HistoryLine::What::copied;
    copied.itemId = "7Q2K9M4XB3N6P8R1T5V0W2Y4ZA";
    copied.itemTitle = "OpenAI API key";
    HistoryLine removed;
    removed.id = "h2";
    removed.at = t - Seconds(86'400);
    removed.mac = "mina-laptop";
    removed.what = HistoryLine::What::deleted;
    removed.itemId = "F4H6K8M0N2P4Q6R8S0T2V4W6X8";
    removed.itemTitle = "GitHub fine-grained token";
    // Newest first (two hours ago, then a day ago), the order log keeps by inserting at the front
    // and history relies on.
    lines_ = {copied, removed};
}

std::optional<SecretBytes> PreviewPouch::valueForTests(const std::string& id) const {
    if (auto it = values_.find(id); it != values_.end()) return it->second;
    return std::nullopt;
}

std::optional<SecretBytes> PreviewPouch::previousForTests(const std::string& id) const {
    if (auto it = previous_.find(id); it != previous_.end()) return it->second;
    return std::nullopt;
}

// ---------------------------------------------------------------- helpers

void PreviewPouch::notify(PouchChange change) {
    // The count is brought up to date here and nowhere else after construction, so a method that
    // adds or removes items has to end in notify for state_ to agree with items_.
    state_.count = static_cast<std::int64_t>(items_.size());
    observers_.notify(change);
}

void PreviewPouch::set(const std::function<void(PouchState&)>& mutation) {
    mutation(state_);
    notify(PouchChange::state);
}

std::shared_ptr<PouchObservation> PreviewPouch::observe(std::function<void(PouchChange)> handler) {
    return observers_.add(std::move(handler));
}

// Asks for a confirmation unless a recent one still covers the request, and throws when the
// outcome is cancel or fail. With a confirmation at second 100, a request at 130 passes silently
// and one at 131 prompts. A forced request, a locked pouch and LockMode::always each prompt
// regardless of the time. Confirming also unlocks a locked pouch, so observers may run before this
// returns.
void PreviewPouch::authenticate(const std::string& reason, bool force) {
    const Date t = now();
    const bool recent = lastAuth_ && t - *lastAuth_ <= Seconds(confirmationReuse);
    if (!force && !state_.locked && recent && state_.lockMode != LockMode::always) return;
    // Recorded before the outcome is known, so a cancelled or failed prompt is listed too.
    prompts_.push_back(reason);
    if (auto error = previewAuthError(auth)) throw *error;
    lastAuth_ = now();
    if (state_.locked) {
        state_.locked = false;
        notify(PouchChange::state);
    }
}

// Finds a live item or throws notFound; a deleted one counts as missing. The reference points into
// items_, so callers take a copy before they change the list or suspend.
const ItemHead& PreviewPouch::head(const std::string& id) const {
    auto it = findId(items_, id);
    if (it == items_.end()) throw PouchError(Code::notFound);
    return *it;
}

void PreviewPouch::replace(const ItemHead& h) {
    // Does nothing when the item is no longer live: undoing an update after the item was deleted
    // does not bring it back.
    if (auto it = findId(items_, h.id); it != items_.end()) *it = h;
}

// Adds a line at the front of the history. The head may be null for events that concern no item,
// such as a password change. Observers are not told here; the caller includes PouchChange::history
// in its notify.
void PreviewPouch::log(HistoryLine::What what, const ItemHead* h) {
    HistoryLine line;
    line.id = randomId("h");
    line.at = now();
    line.mac = state_.thisMac;
    line.what = what;
    if (h) {
        line.itemId = h->id;
        line.itemTitle = h->title;
    }
    lines_.insert(lines_.begin(), std::move(line));
}

// Keeps the action until undo runs it. Actions must capture the pouch weakly: the pouch owns
// undos_, so a shared pointer inside one would keep the pouch alive through itself.
UndoToken PreviewPouch::addUndo(std::function<void()> action) {
    UndoToken token = randomId("u");
    undos_.insert_or_assign(token, std::move(action));
    return token;
}

// Ids come from under a million seeds; one already in use (live, deleted or
// holding a value) is drawn again, so a new item never takes another's value.
std::string PreviewPouch::newItemId() const {
    for (;;) {
        // Without idSeed the seeds run from 1,000 to 999,999. A given idSeed has to reach an
        // unused id at some point, or this loop does not end.
        const std::string id = PreviewData::sampleId(idSeed ? idSeed() : 1'000 + randomBelow(999'000));
        if (findId(items_, id) == items_.end() && findId(deleted_, id) == deleted_.end() && !values_.contains(id) &&
            !previous_.contains(id))
            return id;
    }
}

// False when no password is set, so removePassword answers authFailed then and does not go on to
// use an empty password_.
bool PreviewPouch::matchesPassword(const SecretBytes& value) const {
    return password_ && password_->equalBytes(value);
}

// ---------------------------------------------------------------- capture

Task<std::optional<ItemHead>> PreviewPouch::duplicate(SecretBytes value) {
    // Compares with live items only, in list order; a value that sits in Recently Deleted is not
    // reported as a duplicate.
    for (const auto& h : items_) {
        auto it = values_.find(h.id);
        if (it != values_.end() && it->second.equalBytes(value)) co_return h;
    }
    co_return std::nullopt;
}

Task<HeadAndUndo> PreviewPouch::tuckIn(Draft draft) {
    std::vector<Draft> one;
    one.push_back(std::move(draft));
    auto result = co_await tuckIn(std::move(one));
    // front() is valid because the list version either throws or gives one head for each draft.
    co_return HeadAndUndo{std::move(result.heads.front()), std::move(result.undo)};
}

Task<HeadsAndUndo> PreviewPouch::tuckIn(std::vector<Draft> drafts) {
    // Keeps the pouch alive while the coroutine is suspended at the gate, even if the caller lets
    // go of it.
    auto self = shared_from_this();
    if (gate) co_await gate();
    if (newKeyPending) throw newKeyError();
    if (drafts.empty()) throw PouchError(Code::invalid);
    // The batch is accepted or refused as a whole: with 98 items and a limit of 100, two drafts
    // fit and three throw full. Deleted items don't count.
    if (static_cast<std::int64_t>(items_.size() + drafts.size()) > state_.limit) throw PouchError(Code::full);
    // Every draft is checked before the first is stored, so one that is too big or needs a
    // password leaves the pouch unchanged.
    for (const auto& d : drafts) {
        if (d.value.count() > sizeLimit(d.head.kind)) throw PouchError(Code::tooBig);
        if (d.head.ruleId == "apple.account-recovery-key" && !state_.passwordOn)
            throw PouchError(Code::passwordNeeded);
    }
    HeadsAndUndo out;
    std::vector<std::string> ids;
    for (const auto& d : drafts) {
        const Date t = now();
        ItemHead h;
        h.id = newItemId();
        h.title = d.head.title;
        h.kind = d.head.kind;
        h.category = d.head.category;
        h.kindLabel = d.head.kindLabel;
        h.ruleId = d.head.ruleId;
        h.envName = d.head.envName;
        h.account = d.head.account;
        h.site = d.head.site;
        h.file = d.head.file;
        h.lines = d.head.lines;
        h.names = d.head.names;
        h.source = d.head.source;
        h.expiresAt = d.head.expiresAt;
        // Only keys and passwords show a length, and it is in characters, unlike the byte count
        // checked against sizeLimit.
        if (h.kind == ItemKind::key || h.kind == ItemKind::password)
            h.length = static_cast<std::int64_t>(d.value.characterCount());
        // The draft gives just a number of codes; total and left both start from it, as none has
        // been used.
        if (d.head.codes) h.codes = CodesInfo{*d.head.codes, *d.head.codes};
        h.createdAt = t;
        h.updatedAt = t;
        h.lastUsedAt = t;
        h.addedOn = state_.thisMac;
        values_.insert_or_assign(h.id, d.value.copy());
        items_.push_back(h);
        log(HistoryLine::What::added, &h);
        ids.push_back(h.id);
        out.heads.push_back(std::move(h));
    }
    std::weak_ptr<PreviewPouch> weak = self;
    // One token covers the whole batch. The ids are captured by value because the coroutine's own
    // variables are gone by the time the action runs.
    out.undo = addUndo([weak, ids] {
        auto pouch = weak.lock();
        if (!pouch) return;
        std::erase_if(pouch->items_, [&](const ItemHead& h) {
            return std::find(ids.begin(), ids.end(), h.id) != ids.end();
        });
        for (const auto& id : ids) dropValue(pouch->values_, id);
        pouch->notify({PouchChange::items, PouchChange::state, PouchChange::history});
    });
    notify({PouchChange::items, PouchChange::state, PouchChange::history});
    co_return out;
}

// ---------------------------------------------------------------- item operations

Task<CopyReceipt> PreviewPouch::copy(std::string id, CopyVariant variant, std::string reason) {
    auto self = shared_from_this();
    // A refusal by the clipboard is answered as the real pouch answers it:
    // the same error, nothing logged and nothing marked used.
    try {
        // A copy, because lastUsedAt is changed on it and put back with replace only after the
        // clipboard has taken the value.
        ItemHead h = head(id);
        std::optional<std::int64_t> codeNumber;
        // An account name is copied without a confirmation, and the site stands in when there is
        // no account. Every other variant reads the stored value and has to pass authenticate
        // first.
        if (variant == CopyVariant::account) {
            const auto& text = h.account ? h.account : h.site;
            if (!text) throw PouchError(Code::invalid);
            SecretBytes written{std::string_view(*text)};
            clipboard->write(written);
            written.wipe();
        } else {
            authenticate(reason, false);
            auto it = values_.find(id);
            if (it == values_.end()) throw PouchError(Code::notFound);
            const SecretBytes& stored = it->second;
            if (variant == CopyVariant::value) {
                clipboard->write(stored);
            } else if (variant == CopyVariant::env) {
                if (!h.envName) throw PouchError(Code::invalid);
                // Gives NAME=value with the bytes as they are, without quotes or a line end: the
                // name TOKEN and the value ab1 become TOKEN=ab1.
                SecretBytes line = stored.withBytes([&](std::span<const std::uint8_t> value) {
                    return joined({bytesOf(*h.envName), bytesOf("="), value});
                });
                clipboard->write(line);
                line.wipe();
            } else {
                if (!h.codes || h.codes->left < 1) throw PouchError(Code::invalid);
                // The 0-based place of the next unused code: with 10 in total and 7 left it is 3,
                // the fourth code. Copying doesn't lower left; markCodeUsed does, so until it is
                // called a second copy gives the same code.
                const std::int64_t index = h.codes->total - h.codes->left;
                SecretBytes code = stored.withBytes([&](std::span<const std::uint8_t> value) {
                    std::int64_t piece = 0;
                    std::size_t start = 0;
                    // Splits the value at newlines and stops at piece number index. The loop runs
                    // one step past the last byte so that a final line without a newline is closed
                    // as well. Blank lines are not counted: in "aa\n\nbb", aa is piece 0, the
                    // empty line at position 3 is skipped, and bb, closed at position 6, is piece
                    // 1.
                    for (std::size_t i = 0; i <= value.size(); ++i) {
                        if (i < value.size() && value[i] != '\n') continue;
                        if (i > start) {
                            if (piece == index)
                                return std::optional<SecretBytes>(joined({value.subspan(start, i - start)}));
                            ++piece;
                        }
                        start = i + 1;
                    }
                    return std::optional<SecretBytes>();
                }).value_or(SecretBytes());
                // No piece has a negative index, and a value with fewer lines than the head claims
                // gives an empty result; both end as invalid before the clipboard is touched.
                if (index < 0 || code.count() == 0) throw PouchError(Code::invalid);
                clipboard->write(code);
                code.wipe();
                // Counted from 1 for the receipt, so index 3 is reported as code 4.
                codeNumber = index + 1;
            }
        }
        h.lastUsedAt = now();
        replace(h);
        log(HistoryLine::What::copied, &h);
        const std::int64_t seconds = settings_.clipboardSeconds;
        if (autoClear) scheduleClear(seconds);
        notify({PouchChange::items, PouchChange::history});
        co_return CopyReceipt(id, variant, seconds, codeNumber);
    } catch (...) {
        // Whatever was thrown, the clipboard's CoreError included, goes through pouchErrorFrom, so
        // callers have one kind of error to handle.
        throw pouchErrorFrom(std::current_exception());
    }
}

void PreviewPouch::scheduleClear(std::int64_t seconds) {
    if (!scheduler || !clipboard) return;
    // The count ties the timer to this copy. With 30 seconds and copies at 0 and 20, the timer due
    // at 30 finds a newer count and leaves the clipboard alone; the one due at 50 clears it.
    const auto captured = clipboard->lastChangeCount();
    std::weak_ptr<PreviewPouch> weak = weak_from_this();
    scheduler->schedule(static_cast<double>(seconds), [weak, captured] {
        auto pouch = weak.lock();
        if (!pouch || !pouch->clipboard) return;
        const auto current = pouch->clipboard->lastChangeCount();
        if (!captured || !current || *captured != *current) return;
        // The comparison above covers later copies of ours; clearIfOurs also asks the pasteboard,
        // so what another program wrote in the meantime stays.
        pouch->clipboard->clearIfOurs();
    });
}

// Lends the value to body for the length of the call; body must not keep the reference, as the
// bytes are wiped afterwards. The history argument is ignored: no line is added and lastUsedAt
// stays as it was.
Task<void> PreviewPouch::withValue(std::string id, std::string reason, HistoryLine::What,
                                   std::function<void(const SecretBytes&)> body) {
    auto self = shared_from_this();
    // Called for its notFound alone, so that an unknown id fails before the user is prompted.
    head(id);
    authenticate(reason, false);
    auto it = values_.find(id);
    if (it == values_.end()) throw PouchError(Code::notFound);
    // Body gets a copy, so it may call back into the pouch and change or drop the stored value
    // without pulling the bytes from under itself. Both ways out wipe it.
    SecretBytes lent = it->second.copy();
    try {
        body(lent);
    } catch (...) {
        lent.wipe();
        throw;
    }
    lent.wipe();
    co_return;
}

Task<HeadAndUndo> PreviewPouch::update(std::string id, ItemPatch patch) {
    auto self = shared_from_this();
    // The head as it was, kept whole for the undo; h is the one that is edited.
    const ItemHead old = head(id);
    ItemHead h = old;
    if (patch.title) {
        std::string cleaned = Words::sanitize(*patch.title);
        // Measured after cleaning, in scalars: 60 pass and 61 don't. A title that cleans to
        // nothing is invalid. Throwing here is harmless, since items_ is not changed until
        // replace.
        if (cleaned.empty() || scalarCount(cleaned) > titleLimit) throw PouchError(Code::invalid);
        h.title = std::move(cleaned);
    }
    if (patch.category) h.category = *patch.category;
    if (patch.pinned) h.pinned = *patch.pinned;
    patch.envName.applyTo(h.envName);
    patch.memo.applyTo(h.memo);
    patch.account.applyTo(h.account);
    patch.site.applyTo(h.site);
    patch.expiresAt.applyTo(h.expiresAt);
    h.updatedAt = now();
    replace(h);
    using W = HistoryLine::What;
    // One patch gives one history line. Pinning comes before moving, and whatever remains, a memo
    // or an expiry as much as a title, is logged as renamed. A patch that unpins and also changes
    // the category is logged as unpinned.
    const W what = patch.pinned ? (*patch.pinned ? W::pinned : W::unpinned) : patch.category ? W::moved : W::renamed;
    log(what, &h);
    std::weak_ptr<PreviewPouch> weak = self;
    UndoToken token = addUndo([weak, old] {
        auto pouch = weak.lock();
        if (!pouch) return;
        pouch->replace(old);
        pouch->notify({PouchChange::items, PouchChange::history});
    });
    notify({PouchChange::items, PouchChange::history});
    co_return HeadAndUndo{h, token};
}

Task<ItemHead> PreviewPouch::replaceValue(std::string id, SecretBytes value) {
    auto self = shared_from_this();
    ItemHead h = head(id);
    if (gate) co_await gate();
    authenticate(Words(Language::en).reason(WordKey::reasonReplace, h.title, reasonLimit), false);
    // One earlier value is kept per item. Going from A to B to C, the second call wipes A here,
    // then moves B into previous_ and stores C.
    dropValue(previous_, id);
    if (auto it = values_.find(id); it != values_.end()) {
        previous_.insert_or_assign(id, std::move(it->second));
        values_.erase(it);
    }
    values_.insert_or_assign(id, value.copy());
    if (h.kind == ItemKind::key || h.kind == ItemKind::password)
        h.length = static_cast<std::int64_t>(value.characterCount());
    const Date t = now();
    h.updatedAt = t;
    h.previousValueAt = t;
    replace(h);
    log(HistoryLine::What::edited, &h);
    notify({PouchChange::items, PouchChange::history});
    co_return h;
}

namespace {
// Exchanges the two entries of an id by moving map nodes, so the secret bytes are not copied. Both
// are taken out before either is put in; if one map lacks the id, the other's entry simply moves
// across. A second call puts things back.
void swapEntries(std::map<std::string, SecretBytes>& a, std::map<std::string, SecretBytes>& b, const std::string& id) {
    auto na = a.extract(id);
    auto nb = b.extract(id);
    if (nb) a.insert(std::move(nb));
    if (na) b.insert(std::move(na));
}
}  // namespace

// Swaps the current and previous values instead of overwriting, so the replaced value becomes the
// previous one and a second call returns to it. That there is a previous value is checked before
// the user is prompted.
Task<HeadAndUndo> PreviewPouch::restorePrevious(std::string id) {
    auto self = shared_from_this();
    const ItemHead old = head(id);
    if (!previous_.contains(id)) throw PouchError(Code::notFound);
    authenticate(Words(Language::en).reason(WordKey::reasonReplace, old.title, reasonLimit), false);
    swapEntries(values_, previous_, id);
    ItemHead h = old;
    // The value now in place may have another length than the one the head describes.
    if (auto it = values_.find(id); it != values_.end() && (h.kind == ItemKind::key || h.kind == ItemKind::password))
        h.length = static_cast<std::int64_t>(it->second.characterCount());
    const Date t = now();
    h.updatedAt = t;
    h.previousValueAt = t;
    replace(h);
    log(HistoryLine::What::edited, &h);
    std::weak_ptr<PreviewPouch> weak = self;
    UndoToken token = addUndo([weak, old, id] {
        auto pouch = weak.lock();
        if (!pouch) return;
        // The same swap again reverses the first, and the old head brings back the length and
        // dates that belong to that value.
        swapEntries(pouch->values_, pouch->previous_, id);
        pouch->replace(old);
        pouch->log(HistoryLine::What::edited, &old);
        pouch->notify({PouchChange::items, PouchChange::history});
    });
    notify({PouchChange::items, PouchChange::history});
    co_return HeadAndUndo{h, token};
}

Task<ItemHead> PreviewPouch::markCodeUsed(std::string id) {
    ItemHead h = head(id);
    if (!h.codes || h.codes->left < 1) throw PouchError(Code::invalid);
    // Total stays as it is, which moves copy on to the next code: with 10 in total, going from 7
    // left to 6 moves the index from 3 to 4.
    h.codes->left -= 1;
    replace(h);
    notify(PouchChange::items);
    co_return h;
}

// Moves the head to Recently Deleted and leaves its values in their maps, which is what lets
// restore and the undo bring the item back complete. No confirmation is asked for, unlike purge.
Task<UndoToken> PreviewPouch::delete_(std::string id) {
    auto self = shared_from_this();
    ItemHead h = head(id);
    eraseId(items_, id);
    h.deletedAt = now();
    deleted_.insert(deleted_.begin(), h);
    log(HistoryLine::What::deleted, &h);
    std::weak_ptr<PreviewPouch> weak = self;
    UndoToken token = addUndo([weak, h] {
        auto pouch = weak.lock();
        if (!pouch) return;
        eraseId(pouch->deleted_, h.id);
        ItemHead back = h;
        back.deletedAt.reset();
        // Appended, so an item brought back comes last in the list and not at its old place.
        pouch->items_.push_back(back);
        pouch->notify({PouchChange::items, PouchChange::state, PouchChange::history});
    });
    notify({PouchChange::items, PouchChange::state, PouchChange::history});
    co_return token;
}

Task<UndoToken> PreviewPouch::deleteMany(std::vector<std::string> ids) {
    auto self = shared_from_this();
    std::vector<std::string> taken;
    // Repeated and unknown ids are passed over: for a, a, x with x unknown, just a is taken. If
    // nothing remains the call throws notFound and the pouch is unchanged.
    for (const auto& id : ids)
        if (std::find(taken.begin(), taken.end(), id) == taken.end() && findId(items_, id) != items_.end())
            taken.push_back(id);
    if (taken.empty()) throw PouchError(Code::notFound);
    std::vector<ItemHead> heads;
    for (const auto& id : taken) {
        ItemHead h = *findId(items_, id);
        eraseId(items_, id);
        h.deletedAt = now();
        // Each goes in at the front, so the last id given ends up first in Recently Deleted.
        deleted_.insert(deleted_.begin(), h);
        log(HistoryLine::What::deleted, &h);
        heads.push_back(std::move(h));
    }
    std::weak_ptr<PreviewPouch> weak = self;
    UndoToken token = addUndo([weak, heads] {
        auto pouch = weak.lock();
        if (!pouch) return;
        for (const auto& h : heads) {
            eraseId(pouch->deleted_, h.id);
            ItemHead back = h;
            back.deletedAt.reset();
            pouch->items_.push_back(back);
            pouch->log(HistoryLine::What::restored, &back);
        }
        pouch->notify({PouchChange::items, PouchChange::state, PouchChange::history});
    });
    notify({PouchChange::items, PouchChange::state, PouchChange::history});
    co_return token;
}

Task<void> PreviewPouch::restore(std::string id) {
    auto it = findId(deleted_, id);
    if (it == deleted_.end()) throw PouchError(Code::notFound);
    // Deleted items don't count towards the limit, so the pouch may have filled up since this one
    // was deleted.
    if (static_cast<std::int64_t>(items_.size()) >= state_.limit) throw PouchError(Code::full);
    ItemHead h = *it;
    deleted_.erase(it);
    h.deletedAt.reset();
    items_.push_back(h);
    log(HistoryLine::What::restored, &h);
    notify({PouchChange::items, PouchChange::state, PouchChange::history});
    co_return;
}

// A purged item's values, current and previous, are wiped: nothing is kept
// for an item that no longer exists anywhere.
Task<void> PreviewPouch::purge(std::string id) {
    auto it = findId(deleted_, id);
    if (it == deleted_.end()) throw PouchError(Code::notFound);
    authenticate(reasonText(WordKey::reasonUnlock), true);
    // Looked up again because authenticate may have unlocked the pouch and called observers; one
    // that changed deleted_ would have left the iterator invalid. If the item has gone by then,
    // there is nothing left to do.
    it = findId(deleted_, id);
    if (it == deleted_.end()) co_return;
    // Copied because the history line needs the id and title after the entry is erased.
    const ItemHead h = *it;
    deleted_.erase(it);
    dropValue(values_, id);
    dropValue(previous_, id);
    log(HistoryLine::What::purged, &h);
    notify({PouchChange::items, PouchChange::history});
    co_return;
}

Task<void> PreviewPouch::emptyRecentlyDeleted() {
    // An empty list returns before the prompt, so nobody is asked to confirm nothing.
    if (deleted_.empty()) co_return;
    authenticate(reasonText(WordKey::reasonUnlock), true);
    for (const auto& h : deleted_) {
        dropValue(values_, h.id);
        dropValue(previous_, h.id);
    }
    deleted_.clear();
    notify({PouchChange::items, PouchChange::history});
    co_return;
}

Task<void> PreviewPouch::undo(UndoToken token) {
    auto self = shared_from_this();
    auto it = undos_.find(token);
    if (it == undos_.end()) throw PouchError(Code::notFound);
    // Taken out of the map before it runs, so a token works once and an action that changes undos_
    // does not disturb itself. A used or unknown token gives notFound.
    auto action = std::move(it->second);
    undos_.erase(it);
    action();
    co_return;
}

void PreviewPouch::noteUsed(const std::string& id) {
    auto it = findId(items_, id);
    // An unknown id is ignored here, where head would throw.
    if (it == items_.end()) return;
    it->lastUsedAt = now();
    notify(PouchChange::items);
}

Task<std::vector<TidySuggestion>> PreviewPouch::tidyUp() {
    const Date t = now();
    std::vector<TidySuggestion> out;
    for (const auto& h : items_) {
        // At most one suggestion for each item, with expired ahead of unused. Unused means no use
        // for more than 90 days (7,776,000 seconds), counted from creation when the item has no
        // last use.
        if (h.expiresAt && *h.expiresAt < t) out.push_back({h.id, TidySuggestion::Reason::expired});
        else if (h.lastUsedAt.value_or(h.createdAt) < t - Seconds(7'776'000))
            out.push_back({h.id, TidySuggestion::Reason::unused90});
    }
    co_return out;
}

std::vector<HistoryLine> PreviewPouch::history(std::int64_t limit) {
    // The limit is clamped to what exists: -1 gives no lines, and 500 with 12 lines gives all 12,
    // newest first.
    const auto n = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 0, static_cast<std::int64_t>(lines_.size())));
    return {lines_.begin(), lines_.begin() + static_cast<std::ptrdiff_t>(n)};
}

// ---------------------------------------------------------------- lock and events

void PreviewPouch::lockDown(bool clearClipboard) {
    // Forgetting the last confirmation makes the next request prompt again. Observers are not told
    // here, because callers differ in which changes they announce.
    lastAuth_.reset();
    state_.locked = true;
    if (clearClipboard && clipboard) clipboard->clearIfOurs();
}

void PreviewPouch::lock() {
    lockDown(true);
    notify({PouchChange::state, PouchChange::locked});
}

Task<void> PreviewPouch::unlock(std::string reason) {
    // Forced, so a recent confirmation is not reused. If it is refused it throws, and
    // newKeyPending stays set, so tuckIn goes on refusing drafts.
    authenticate(reason, true);
    state_.locked = false;
    newKeyPending = false;
    notify(PouchChange::state);
    co_return;
}

void PreviewPouch::handle(SystemEvent event) {
    events_.push_back(event);
    switch (event) {
        case SystemEvent::sleep:
        case SystemEvent::screenLocked:
        case SystemEvent::screensaver:
        case SystemEvent::userSwitched:
        case SystemEvent::quit:
            lockDown(true);
            notify({PouchChange::state, PouchChange::locked});
            break;
        case SystemEvent::sessionEnded:
            // The end of a session locks the pouch but leaves the clipboard as it is, and
            // observers get state without locked.
            lockDown(false);
            notify(PouchChange::state);
            break;
        // Waking or unlocking the screen doesn't unlock the pouch; that takes a confirmation.
        case SystemEvent::wake:
        case SystemEvent::screenUnlocked: break;
    }
}

// ---------------------------------------------------------------- set-up, passwords, recovery key

Task<void> PreviewPouch::createPouch() {
    state_.exists = true;
    state_.setup = PouchSetup::ready;
    notify(PouchChange::state);
    co_return;
}

Task<void> PreviewPouch::openWithPassword(SecretBytes password) {
    if (password_ && !matchesPassword(password)) throw PouchError(Code::authFailed);
    state_.exists = true;
    state_.setup = PouchSetup::ready;
    notify(PouchChange::state);
    co_return;
}

Task<void> PreviewPouch::openWithRecoveryKey(SecretBytes recoveryKey) {
    co_await openWithRecoveryKey(std::move(recoveryKey), false);
}

Task<void> PreviewPouch::openWithRecoveryKey(SecretBytes recoveryKey, bool replacingRoot) {
    // The key is checked before the root, so a wrong key gives authFailed even when another root
    // is present and replacing it was agreed to.
    if (lastRecoveryKey_ && !lastRecoveryKey_->equalBytes(recoveryKey)) throw PouchError(Code::authFailed);
    if (otherRootHere && !replacingRoot) throw otherRootError();
    // Cleared once replacing was agreed to, so later openings are not refused for the same root.
    otherRootHere = false;
    state_.exists = true;
    state_.setup = PouchSetup::ready;
    notify(PouchChange::state);
    co_return;
}

Task<void> PreviewPouch::setPassword(SecretBytes password) {
    auto self = shared_from_this();
    const auto strength = PasswordStrength::estimate(password);
    // Both bounds must be met, at least 12 characters and at least 50 bits, and a weak password is
    // turned down before the gate and the prompt.
    if (strength.characters < 12 || strength.bits < 50) throw PouchError(Code::invalid);
    if (gate) co_await gate();
    authenticate(reasonText(password_ ? WordKey::reasonPassword : WordKey::reasonPasswordAdd), true);
    // Decided while password_ still shows whether there was one; after the assignment below, a
    // first password would be logged as changed.
    const auto what = password_ ? HistoryLine::What::passwordChanged : HistoryLine::What::passwordAdded;
    if (password_) password_->wipe();
    password_ = password.copy();
    state_.passwordOn = true;
    log(what, nullptr);
    notify({PouchChange::state, PouchChange::history});
}

Task<void> PreviewPouch::removePassword(SecretBytes current) {
    if (!matchesPassword(current)) throw PouchError(Code::authFailed);
    authenticate(reasonText(WordKey::reasonPasswordOff), true);
    password_->wipe();
    password_.reset();
    state_.passwordOn = false;
    log(HistoryLine::What::passwordRemoved, nullptr);
    notify({PouchChange::state, PouchChange::history});
    co_return;
}

std::optional<SecretBytes> PreviewPouch::suggestedPassword() {
    std::array<std::string_view, passphraseWordCount> words;
    // Starts with the hyphens, one fewer than the words. For three words such as maple-grid-orbit
    // that is 2 + 5 + 4 + 5 = 16 bytes, so the phrase is written straight into a buffer that fits.
    // Words are drawn independently and may repeat.
    std::size_t total = passphraseWordCount - 1;
    for (auto& w : words) {
        w = passphraseWords[randomBelow(passphraseWords.size())];
        total += w.size();
    }
    SecretBytes out = SecretBytes::zeros(total);
    out.withMutableBytes([&](std::span<std::uint8_t> bytes) {
        std::size_t at = 0;
        for (std::size_t i = 0; i < words.size(); ++i) {
            if (i > 0) bytes[at++] = '-';
            std::memcpy(bytes.data() + at, words[i].data(), words[i].size());
            at += words[i].size();
        }
    });
    return out;
}

Task<SecretBytes> PreviewPouch::makeRecoveryKey(std::optional<SecretBytes> password) {
    // The current password is needed just to replace a key made earlier; a first key, or a pouch
    // without a password, needs the confirmation alone.
    if (password_ && state_.recoveryKeyMade) {
        if (!password) throw PouchError(Code::passwordNeeded);
        if (!matchesPassword(*password)) throw PouchError(Code::authFailed);
    }
    authenticate(reasonText(WordKey::reasonRecoveryKey), true);
    std::string text;
    // Six groups of four with hyphens between them, 29 characters in all. The seeds are fixed, so
    // each call gives the same sample key.
    for (std::uint64_t group = 0; group < 6; ++group) {
        if (group > 0) text += '-';
        text += PreviewValues::make("", 4, 0x5EC0'0000ULL + group, recoveryAlphabet);
    }
    SecretBytes key{std::string_view(text)};
    secureZero(text.data(), text.size());
    state_.recoveryKeyMade = true;
    log(HistoryLine::What::recoveryKeyMade, nullptr);
    notify({PouchChange::state, PouchChange::history});
    if (lastRecoveryKey_) lastRecoveryKey_->wipe();
    lastRecoveryKey_ = key.copy();
    co_return key;
}

// ---------------------------------------------------------------- settings and computers

Task<void> PreviewPouch::setSettings(PouchSettings settings) {
    const auto& choices = PouchSettings::clipboardChoices;
    // Checked before anything is stored: an unlisted clipboard time or a hotkey that doesn't parse
    // leaves the old settings in force.
    if (std::find(choices.begin(), choices.end(), settings.clipboardSeconds) == choices.end() ||
        !HotkeySpec::parse(settings.hotkey))
        throw PouchError(Code::invalid);
    // onSleep is stored as withMac, so settings read back may differ from those given.
    if (settings.lockMode == LockMode::onSleep) settings.lockMode = LockMode::withMac;
    settings_ = std::move(settings);
    // authenticate reads the lock mode from state_, not from settings_, so the two have to change
    // together.
    state_.lockMode = settings_.lockMode;
    notify({PouchChange::settings, PouchChange::state});
    co_return;
}

Task<void> PreviewPouch::removeDevice(std::string deviceId) {
    auto it = findId(macs_, deviceId);
    // This computer can't be removed from its own pouch, and an unknown id gets the same error.
    if (it == macs_.end() || it->isThisMac) throw PouchError(Code::invalid);
    // Copied before the erase, after which the iterator is no longer valid.
    const std::string name = it->name;
    eraseId(macs_, deviceId);
    // Built by hand because log fills in an item, while this line carries the computer's name as
    // its detail, the same in both languages.
    HistoryLine line;
    line.id = randomId("h");
    line.at = now();
    line.mac = state_.thisMac;
    line.what = HistoryLine::What::macRemoved;
    line.detail = LocalizedText(name, name);
    lines_.insert(lines_.begin(), std::move(line));
    notify(PouchChange::history);
    co_return;
}

Task<void> PreviewPouch::removeDevice(std::string deviceId, std::optional<SecretBytes> password) {
    // With a password set it must be given and match; without one the argument is ignored and the
    // plain version does the rest.
    if (password_) {
        if (!password) throw PouchError(Code::passwordNeeded);
        if (!matchesPassword(*password)) throw PouchError(Code::authFailed);
    }
    co_await removeDevice(std::move(deviceId));
}

// ---------------------------------------------------------------- paused purges

void PreviewPouch::pausePurges(std::vector<std::string> ids, std::optional<std::string> mac) {
    SyncState sync;
    sync.status = SyncState::Status::paused;
    // Carried over, since a pause is not a sync and must not look like a recent one.
    sync.lastSyncAt = state_.sync.lastSyncAt;
    sync.pausedPurges = PausedPurges{std::move(ids), std::move(mac)};
    state_.sync = std::move(sync);
    notify(PouchChange::state);
}

// Ends a pause, either carrying out the waiting purges or dropping them. Without apply the items
// stay and no confirmation is asked for; with no pause in place the call does nothing.
Task<void> PreviewPouch::resolvePausedPurges(bool apply) {
    if (!state_.sync.pausedPurges) co_return;
    if (apply) {
        authenticate(reasonText(WordKey::reasonUnlock), true);
        // Asked again and copied after the prompt, because an observer called during authenticate
        // may have replaced state_.sync.
        const auto ids = state_.sync.pausedPurges ? state_.sync.pausedPurges->ids : std::vector<std::string>{};
        for (const auto& id : ids) {
            // A waiting id may be live or in Recently Deleted, so both are searched, and the head
            // is copied for the history before it is erased. An id found in neither gets no line,
            // but any values under it are still dropped.
            std::optional<ItemHead> h;
            if (auto it = findId(items_, id); it != items_.end()) h = *it;
            else if (auto gone = findId(deleted_, id); gone != deleted_.end()) h = *gone;
            if (h) log(HistoryLine::What::purged, &*h);
            eraseId(items_, id);
            eraseId(deleted_, id);
            dropValue(values_, id);
            dropValue(previous_, id);
        }
    }
    SyncState sync;
    sync.status = SyncState::Status::upToDate;
    sync.lastSyncAt = now();
    state_.sync = std::move(sync);
    notify({PouchChange::items, PouchChange::state, PouchChange::history});
    co_return;
}

}  // namespace morvane
