/*
 * Answers PouchService calls from public fields that a test can read and change. Where an
 * operation supports failures, it logs first, then throws what is queued under its name, and only
 * then changes a field or returns, so a failed call is recorded but leaves the state alone.
 * Deleting, restoring and purging are logged but not carried out: `live` and `trash` stay as they
 * were. Undo tokens are fixed per kind of operation, so a later undo entry tells which one it
 * belongs to.
 */
#pragma once
// An in-memory pouch service that answers from fixed records and logs every
// call ("copy a1 value copy Alpha"). Failures are queued per operation on
// the log.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/PouchService.h"
#include "tests/ui/FakeLog.h"

namespace morvane::testing {

class FakePouchService final : public PouchService {
public:
    // The records refer to each other by id: the history line and the receipt name a1, the
    // suggestion names a2. The count of 2 is set by hand to match `live`, so a test that changes
    // the list must adjust it as well.
    explicit FakePouchService(FakeLog& log) : log_(log) {
        live = {head("a1", "Alpha"), head("a2", "Beta")};
        trash = {head("d1", "Gone")};
        trash[0].deletedAt = dateFromSeconds(1700000000);
        stateValue.exists = true;
        stateValue.locked = false;
        stateValue.thisMac = "Studio";
        stateValue.count = 2;
        stateValue.update = UpdateState{};  // idle, as the engine would leave it when set
        HistoryLine line;
        line.id = "h1";
        line.at = dateFromSeconds(1700000100);
        line.mac = "Studio";
        line.what = HistoryLine::What::copied;
        line.itemId = "a1";
        line.itemTitle = "Alpha";
        lines = {line};
        DeviceInfo mac;
        mac.id = "m1";
        mac.name = "Studio";
        mac.joinedAt = dateFromSeconds(1690000000);
        mac.isThisMac = true;
        devs = {mac};
        suggestions = {TidySuggestion{"a2", TidySuggestion::Reason::expired}};
        receipt = CopyReceipt("a1", CopyVariant::value, 30);
        // Same id as the first live item but another title, so a test can tell a head returned by
        // an operation from the one in the list.
        changedHead = head("a1", "Alpha 2");
    }

    // Fixed times keep the heads equal from run to run. Creation and update are the same moment,
    // and kind and category keep their defaults.
    static ItemHead head(std::string id, std::string title) {
        ItemHead h;
        h.id = std::move(id);
        h.title = std::move(title);
        h.kindLabel = LocalizedText("API key", "API 키");
        h.createdAt = dateFromSeconds(1600000000);
        h.updatedAt = dateFromSeconds(1600000000);
        return h;
    }
    // A key in the dev category.
    static ItemHead devKey(std::string id, std::string title) {
        ItemHead h = head(std::move(id), std::move(title));
        h.kind = ItemKind::key;
        h.category = Category::dev;
        return h;
    }

    using PouchService::removeDevice;
    using PouchService::tuckIn;

    PouchState state() override {
        log_.add("state");
        return stateValue;
    }
    std::vector<ItemHead> items() override {
        log_.add("items");
        return live;
    }
    std::vector<ItemHead> deleted() override {
        log_.add("deleted");
        return trash;
    }
    PouchSettings settings() override {
        log_.add("settings");
        return settingsValue;
    }
    // Adds no log entry. The operations of this fake don't notify observers by themselves; a test
    // has to send changes through `observers`.
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override {
        return observers.add(std::move(handler));
    }
    // Reports that no duplicate exists, whatever the value. The value itself stays out of the log.
    Task<std::optional<ItemHead>> duplicate(SecretBytes) override {
        log_.add("duplicate");
        co_return std::nullopt;
    }
    // The draft is dropped: `live` gains no item, and the caller gets changedHead with the token
    // "u-tuck".
    Task<HeadAndUndo> tuckIn(Draft) override {
        log_.add("tuckIn");
        co_return HeadAndUndo{changedHead, "u-tuck"};
    }
    Task<HeadsAndUndo> tuckIn(std::vector<Draft>) override {
        log_.add("tuckIn many");
        co_return HeadsAndUndo{{changedHead}, "u-tuck"};
    }
    Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string reason) override {
        log_.add("copy " + id + " " + std::string(toString(variant)) + " " + reason);
        log_.maybeFail("copy");
        // The copy changes the item; the hook must still see the head found before.
        for (auto& h : live)
            if (h.id == id) h.title = "changed by copy";
        // The receipt is the prepared one whatever was asked, so copying a2 still returns the
        // receipt for a1. The requested id and variant are found in the log entry.
        co_return receipt;
    }
    // The callback is not run, so the caller completes without ever seeing a value.
    Task<void> withValue(std::string id, std::string, HistoryLine::What, std::function<void(const SecretBytes&)>) override {
        log_.add("withValue " + id);
        co_return;
    }
    Task<HeadAndUndo> update(std::string id, ItemPatch patch) override {
        // The whole patch goes into the entry as JSON, so a test can compare every changed field
        // with one string.
        log_.add("update " + id + " " + patch.toJSON().write());
        log_.maybeFail("update");
        co_return HeadAndUndo{changedHead, "u-update"};
    }
    Task<ItemHead> replaceValue(std::string id, SecretBytes) override {
        log_.add("replaceValue " + id);
        co_return changedHead;
    }
    Task<ItemHead> markCodeUsed(std::string id) override {
        log_.add("markCodeUsed " + id);
        log_.maybeFail("markCodeUsed");
        co_return changedHead;
    }
    Task<UndoToken> delete_(std::string id) override {
        log_.add("delete " + id);
        log_.maybeFail("delete");
        co_return "u-delete";
    }
    Task<UndoToken> deleteMany(std::vector<std::string> ids) override {
        // Two ids a1 and a2 give "deleteMany 2 a1". An empty list gives "deleteMany 0 " with a
        // trailing space; the check is needed because front() on an empty vector is undefined.
        log_.add("deleteMany " + std::to_string(ids.size()) + " " + (ids.empty() ? "" : ids.front()));
        log_.maybeFail("deleteMany");
        co_return "u-many";
    }
    Task<void> restore(std::string id) override {
        log_.add("restore " + id);
        log_.maybeFail("restore");
        co_return;
    }
    Task<void> purge(std::string id) override {
        log_.add("purge " + id);
        log_.maybeFail("purge");
        co_return;
    }
    Task<void> emptyRecentlyDeleted() override {
        log_.add("emptyRecentlyDeleted");
        log_.maybeFail("emptyRecentlyDeleted");
        co_return;
    }
    Task<void> undo(UndoToken token) override {
        log_.add("undo " + token);
        log_.maybeFail("undo");
        co_return;
    }
    void lock() override {
        log_.add("lock");
        stateValue.locked = true;
    }
    Task<void> unlock(std::string reason) override {
        log_.add("unlock " + reason);
        log_.maybeFail("unlock");
        // Reached only when no failure was queued, so a refused unlock leaves the pouch locked.
        stateValue.locked = false;
        co_return;
    }
    Task<void> setSettings(PouchSettings settings) override {
        // Only the hotkey is logged; the other settings can be read from settingsValue. This has
        // to come before the move below, which empties the parameter.
        log_.add("setSettings " + settings.hotkey);
        log_.maybeFail("setSettings");
        settingsValue = std::move(settings);
        co_return;
    }
    std::vector<HistoryLine> history(std::int64_t limit) override {
        // The limit is logged but not applied: all of `lines` come back even for a limit of 0.
        log_.add("history " + std::to_string(limit));
        return lines;
    }
    std::vector<DeviceInfo> devices() override {
        log_.add("devices");
        return devs;
    }
    Task<void> removeDevice(std::string deviceId) override {
        log_.add("removeDevice " + deviceId);
        co_return;
    }
    // Logs one of three endings: "password right", "password wrong" or "no password". The overload
    // without this parameter logs the id alone, so the log shows which one was called. A wrong
    // password is noted, not refused; a test that wants a refusal queues a failure for
    // "removeDevice". The typed text never enters the log.
    Task<void> removeDevice(std::string deviceId, std::optional<SecretBytes> password) override {
        std::string entry = "removeDevice " + deviceId;
        if (password) {
            passwordsSeen.push_back(*password);  // shares the caller's buffer
            entry += " password " + std::string(password->equalBytes(SecretBytes(std::string_view(expectedPassword)))
                                                    ? "right"
                                                    : "wrong");
        } else {
            entry += " no password";
        }
        log_.add(entry);
        log_.maybeFail("removeDevice");
        co_return;
    }
    Task<std::vector<TidySuggestion>> tidyUp() override {
        log_.add("tidyUp");
        co_return suggestions;
    }
    void noteUsed(const std::string& id) override { log_.add("noteUsed " + id); }
    Task<void> createPouch() override {
        log_.add("createPouch");
        log_.maybeFail("createPouch");
        co_return;
    }
    Task<HeadAndUndo> restorePrevious(std::string id) override {
        log_.add("restorePrevious " + id);
        log_.maybeFail("restorePrevious");
        co_return HeadAndUndo{changedHead, "u-previous"};
    }
    Task<void> resolvePausedPurges(bool apply) override {
        log_.add(std::string("resolvePausedPurges ") + (apply ? "true" : "false"));
        log_.maybeFail("resolvePausedPurges");
        co_return;
    }
    void syncIfStale() override { log_.add("syncIfStale"); }
    void handle(SystemEvent event) override {
        // Only sessionEnded is told apart; all other events share one entry.
        log_.add(event == SystemEvent::sessionEnded ? "handle sessionEnded" : "handle other");
    }

    PouchState stateValue;
    std::vector<ItemHead> live;
    std::vector<ItemHead> trash;
    PouchSettings settingsValue;
    std::vector<HistoryLine> lines;
    std::vector<DeviceInfo> devs;
    std::vector<TidySuggestion> suggestions;
    CopyReceipt receipt;
    // Returned by tuckIn, update, replaceValue, markCodeUsed and restorePrevious alike. The
    // matching entry in `live` isn't updated.
    ItemHead changedHead;
    // Equals the default typedPassword of FakeNativeHost, so a removal that passes that prompt's
    // answer on logs "right" without further setup.
    std::string expectedPassword = "correct horse";
    std::vector<SecretBytes> passwordsSeen;
    PouchObservers observers;

private:
    FakeLog& log_;
};

}  // namespace morvane::testing
