/*
 * Checks the dispatcher that turns a request line from the window into one answer line. The tests
 * build a WireBench, whose fakes write into one shared FakeLog, so they can compare the answer
 * text and also the order of calls across service, host, updates and hooks. One table has a row
 * for each operation; later tests take limits, wiping, lifetimes and answers that finish out of
 * order. Requests advance when send or drain drives the bench's ManualExecutor, so a failure or a
 * changed state must be arranged before that.
 */
#include "PouchUI/Core/Socket/WireDispatcher.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PouchUI/Core/Socket/WireAnswer.h"
#include "model/Async/Executor.h"
#include "model/JSONCodec.h"
#include "tests/ui/FakeHosts.h"
#include "tests/ui/FakePouchService.h"
#include "tests/ui/UiTestSupport.h"

namespace morvane {
namespace {

using testing::allZero;

using testing::FakeLog;
using testing::FakeNativeHost;
using testing::FakePouchService;
using testing::FakeUpdates;
using Code = PouchError::Code;

// The log comes in as a parameter because a coroutine copies its parameters into its frame. A
// coroutine written as a capturing lambda would reach its captures through the lambda object,
// which would then have to outlive it.
Task<void> loggedUninstall(FakeLog* log) {
    log->add("uninstall");
    co_return;
}

// One dispatcher in the full set-up over fakes; each test row gets its own.
struct WireBench {
    // Declared first so that it exists before the fakes that are given it, and goes after the
    // bench has dropped them. One list for service, host, updates and hooks is what makes the
    // order of calls between them comparable.
    FakeLog log;
    std::shared_ptr<FakePouchService> service = std::make_shared<FakePouchService>(log);
    std::shared_ptr<FakeNativeHost> host = std::make_shared<FakeNativeHost>(log);
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(log);
    Language language = Language::en;
    int languageAsks = 0;
    ManualExecutor executor;
    std::shared_ptr<WireDispatcher> dispatcher;

    // The callbacks capture this, so the bench must stay where it was built and may not be copied
    // or moved. The language is read from the member at each ask, which lets a row switch to
    // Korean after the dispatcher exists.
    WireBench() {
        dispatcher = std::make_shared<WireDispatcher>(service, host, [this] {
            ++languageAsks;
            return language;
        });
        dispatcher->updates = updates;
        dispatcher->agentVersion = "9.9.9";
        dispatcher->onCopied = [this](const CopyReceipt& r, const ItemHead& h) {
            log.add("onCopied " + r.itemId + " " + h.title);
        };
        dispatcher->onSettings = [this](const PouchSettings& s) { log.add("onSettings " + s.hotkey); };
        dispatcher->onHello = [this] { log.add("onHello"); };
        dispatcher->onChanged = [this](PouchChange c) { log.add("onChanged " + std::to_string(c.rawValue())); };
        FakeLog* logged = &log;
        dispatcher->uninstall = [logged] { return loggedUninstall(logged); };
    }

    // Runs the executor until the answer is there, so it suits requests that can finish alone. A
    // request held at a gate goes through submit and drain instead.
    std::string send(const std::string& line) { return runUntilDone(executor, dispatcher->handle(line)); }

    // The expected answer with its placeholders filled from the fakes as
    // they stand now.
    std::string expand(std::string text) const {
        // Where updates are coordinated, the dispatcher answers with the service's state and the
        // update part replaced. Working on a copy leaves the fake's own state as it was, so
        // @ENGINESTATE@ below can still give the plain one.
        PouchState overlaid = service->stateValue;
        overlaid.update = updates->current;
        UpdateState checking = updates->current;
        checking.phase = UpdateState::Phase::checking;
        const std::vector<std::pair<std::string, std::string>> tokens = {
            {"@STATE@", Wire::encode(overlaid.toJSON())},
            {"@ENGINESTATE@", Wire::encode(service->stateValue.toJSON())},
            {"@SETTINGS@", Wire::encode(service->settingsValue.toJSON())},
            {"@LIVE@", Wire::encode(arrayToJSON(service->live))},
            {"@TRASH@", Wire::encode(arrayToJSON(service->trash))},
            {"@CHANGED@", Wire::encode(service->changedHead.toJSON())},
            {"@RECEIPT@", Wire::encode(service->receipt.toJSON())},
            {"@LINES@", Wire::encode(arrayToJSON(service->lines))},
            {"@DEVICES@", Wire::encode(arrayToJSON(service->devs))},
            {"@SUGGESTIONS@", Wire::encode(arrayToJSON(service->suggestions))},
            {"@CHECKING@", Wire::encode(checking.toJSON())},
            {"@GENERIC@",
             R"({"en":"Morvane couldn't do that. Nothing changed.","ko":"모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다."})"},
        };
        for (const auto& [token, value] : tokens) {
            // The search goes on after the inserted value, not at its start, so a value holding
            // its own token can't loop for ever. With a token at position 10 and a value of 40
            // bytes, the next search begins at 50.
            for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
                text.replace(at, token.size(), value);
        }
        return text;
    }
};

// args is pasted in as raw JSON without escaping, so that a row can send null, a list or a wrong
// type where an object belongs.
std::string req(int id, const std::string& op, const std::string& args = "{}") {
    return R"({"v":1,"id":)" + std::to_string(id) + R"(,"op":")" + op + R"(","args":)" + args + "}";
}
// Answers are compared as text, so the key order is part of what is checked: alphabetical, with v
// last. A new key in the answers has to go into its sorted place here.
std::string ok(int id, const std::string& result = "{}") {
    return R"({"id":)" + std::to_string(id) + R"(,"ok":true,"result":)" + result + R"(,"v":1})";
}
// The id is a long long because rows go to 2^53, 9007199254740992, in both directions, more than a
// 32-bit int can hold. An error without a text has no message key at all.
std::string err(long long id, const std::string& code) {
    return R"({"error":{"code":")" + code + R"("},"id":)" + std::to_string(id) + R"(,"ok":false,"v":1})";
}
std::string errMessage(int id, const std::string& code, const std::string& message) {
    return R"({"error":{"code":")" + code + R"(","message":)" + message + R"(},"id":)" + std::to_string(id) +
           R"(,"ok":false,"v":1})";
}
// The answer when something other than a PouchError is thrown, or when an argument such as a patch
// is present but doesn't convert. It holds a placeholder, so it must pass through expand before it
// is compared.
std::string internal(int id) { return errMessage(id, "internal", "@GENERIC@"); }

std::string settingsWithHotkey(const std::string& hotkey) {
    PouchSettings s;
    s.hotkey = hotkey;
    return Wire::encode(s.toJSON());
}

using Arrange = std::function<void(WireBench&)>;
const Arrange noHost = [](WireBench& b) { b.dispatcher->host.reset(); };
const Arrange noUpdates = [](WireBench& b) { b.dispatcher->updates.reset(); };
// op and error are captured by value because the returned function runs after this call's
// arguments are gone. failNext arms a single call: the next one of that name fails, and the one
// after it succeeds again unless armed too.
Arrange failing(const std::string& op, PouchError error) {
    return [op, error](WireBench& b) { b.log.failNext(op, error); };
}

// One request and what must come of it. In "copy the value" the answer is the receipt, and the
// calls show the path: items to find the title, state to see whether the pouch is locked and
// choose the prompt, the copy itself, then noteUsed and onCopied. Copying as env, account or
// nextCode reads no state.
struct WireRow {
    std::string name;
    std::string line;
    std::string expected;            // with placeholders
    // Compared in full, so an empty list is a claim too: the request was turned away before
    // anything was called. In "copy cancelled at the prompt" the list ends at the copy, which
    // shows that noteUsed and onCopied follow success alone.
    std::vector<std::string> calls;  // service, host, update and hook calls, in order
    Arrange arrange = {};
};

// Reading the update part leaves this entry, so it follows the service's state in the calls of
// operations that answer with @STATE@.
const std::string kAfterOverlay = "updates.state";

// The rows also fix which check comes first. A line that can't be read answers id 0, or its own id
// when that is a whole number within 2^53 either way. A missing host beats a missing id: reveal
// with neither is unsupported. For password it is the other way round, and a bad action is invalid
// even without a host. A missing patch is invalid, while a null patch is internal. Flags must be
// real booleans: "deleted" as 1 lists the live items, and "apply" as 1 is invalid.
std::vector<WireRow> rows() {
    // Built with its default message, so the row checks that an error's text is passed on with its
    // code. Errors built from a code alone, such as Code::cancelled, give an answer with no
    // message.
    const PouchError refusedUpdate(Code::updateRefused, PouchError::defaultMessage(Code::updateRefused));
    const std::string refusedMessage = Wire::encode(PouchError::defaultMessage(Code::updateRefused)->toJSON());
    return {
        // The frame: lines that are not requests, other versions.
        {"bare word", "hello", err(0, "invalid"), {}},
        {"args missing", R"({"v":1,"id":7,"op":"state"})", err(7, "invalid"), {}},
        {"op names no operation", R"({"v":1,"id":7,"op":"frobnicate","args":{}})", err(7, "invalid"), {}},
        {"op of another case", R"({"v":1,"id":7,"op":"State","args":{}})", err(7, "invalid"), {}},
        {"id with a fraction", R"({"v":1,"id":7.5,"op":"state"})", err(0, "invalid"), {}},
        {"id as text", R"({"v":1,"id":"7","op":"state"})", err(0, "invalid"), {}},
        {"id past 2^53", R"({"id":9007199254740994,"op":"nope"})", err(0, "invalid"), {}},
        {"id of exactly 2^53", R"({"id":9007199254740992,"op":"nope"})", err(9007199254740992LL, "invalid"), {}},
        {"id of -2^53", R"({"id":-9007199254740992,"op":"nope"})", err(-9007199254740992LL, "invalid"), {}},
        {"id written with an exponent", R"({"id":1e3,"op":"nope"})", err(1000, "invalid"), {}},
        {"line is an array", R"([{"id":4}])", err(0, "invalid"), {}},
        {"v with a fraction", R"({"v":1.5,"id":4,"op":"state","args":{}})", err(4, "invalid"), {}},
        {"v 2",
         R"({"v":2,"id":3,"op":"state","args":{}})",
         errMessage(3, "unsupported", R"({"en":"This Morvane window needs an update.","ko":"이 모르베인 창을 업데이트해야 합니다."})"),
         {}},

        // Items.
        {"items", req(1, "items"), ok(1, R"({"items":@LIVE@})"), {"items"}},
        {"items from Recently Deleted", req(1, "items", R"({"deleted":true})"), ok(1, R"({"items":@TRASH@})"), {"deleted"}},
        {"items, deleted as text", req(1, "items", R"({"deleted":"true"})"), ok(1, R"({"items":@LIVE@})"), {"items"}},
        {"items, deleted as 1", req(1, "items", R"({"deleted":1})"), ok(1, R"({"items":@LIVE@})"), {"items"}},
        {"items, args not an object", req(1, "items", "null"), ok(1, R"({"items":@LIVE@})"), {"items"}},

        {"copy the value", req(2, "copy", R"({"id":"a1"})"), ok(2, "@RECEIPT@"),
         {"items", "state", "copy a1 value copy Alpha", "noteUsed a1", "onCopied a1 Alpha"}},
        {"copy the value while locked", req(2, "copy", R"({"id":"a1","as":null})"), ok(2, "@RECEIPT@"),
         {"items", "state", "copy a1 value open your pouch and copy Alpha", "noteUsed a1", "onCopied a1 Alpha"},
         [](WireBench& b) { b.service->stateValue.locked = true; }},
        {"copy as an env line while locked", req(2, "copy", R"({"id":"a1","as":"env"})"), ok(2, "@RECEIPT@"),
         {"items", "copy a1 env copy Alpha as an .env line", "noteUsed a1", "onCopied a1 Alpha"},
         [](WireBench& b) { b.service->stateValue.locked = true; }},
        {"copy the account", req(2, "copy", R"({"id":"a2","as":"account"})"), ok(2, "@RECEIPT@"),
         {"items", "copy a2 account copy the account of Beta", "noteUsed a2", "onCopied a1 Beta"}},
        {"copy the next code", req(2, "copy", R"({"id":"a1","as":"nextCode"})"), ok(2, "@RECEIPT@"),
         {"items", "copy a1 nextCode copy the next code from Alpha", "noteUsed a1", "onCopied a1 Alpha"}},
        {"copy in Korean", req(2, "copy", R"({"id":"a1"})"), ok(2, "@RECEIPT@"),
         {"items", "state", "copy a1 value Alpha 항목 복사", "noteUsed a1", "onCopied a1 Alpha"},
         [](WireBench& b) { b.language = Language::ko; }},
        {"copy as a variant that does not exist", req(2, "copy", R"({"id":"a1","as":"bogus"})"), internal(2), {}},
        {"copy as a number", req(2, "copy", R"({"id":"a1","as":3})"), internal(2), {}},
        {"copy of an unknown id", req(2, "copy", R"({"id":"zz"})"), err(2, "notFound"), {"items"}},
        {"copy of an item in Recently Deleted", req(2, "copy", R"({"id":"d1"})"), err(2, "notFound"), {"items"}},
        {"copy without id", req(2, "copy", R"({"as":"env"})"), err(2, "invalid"), {}},
        {"copy with an empty id", req(2, "copy", R"({"id":""})"), err(2, "invalid"), {}},
        {"copy cancelled at the prompt", req(2, "copy", R"({"id":"a1"})"), err(2, "cancelled"),
         {"items", "state", "copy a1 value copy Alpha"}, failing("copy", PouchError(Code::cancelled))},

        {"reveal", req(3, "reveal", R"({"id":"a1"})"), ok(3, R"({"shown":true})"), {"host.reveal a1"}},
        {"reveal not shown", req(3, "reveal", R"({"id":"a1"})"), ok(3, R"({"shown":false})"), {"host.reveal a1"},
         [](WireBench& b) { b.host->answer = false; }},
        {"reveal without host", req(3, "reveal", R"({"id":"a1"})"), err(3, "unsupported"), {}, noHost},
        {"reveal without host or id", req(3, "reveal"), err(3, "unsupported"), {}, noHost},
        {"reveal without id", req(3, "reveal"), err(3, "invalid"), {}},
        {"reveal refused by the sheet", req(3, "reveal", R"({"id":"a1"})"), err(3, "authFailed"), {"host.reveal a1"},
         failing("host.reveal", PouchError(Code::authFailed))},
        {"export", req(4, "export", R"({"id":"a1"})"), ok(4, R"({"saved":true})"), {"host.export a1"}},
        {"export not saved", req(4, "export", R"({"id":"a1"})"), ok(4, R"({"saved":false})"), {"host.export a1"},
         [](WireBench& b) { b.host->answer = false; }},
        {"export without host", req(4, "export", R"({"id":"a1"})"), err(4, "unsupported"), {}, noHost},
        {"quickLook", req(5, "quickLook", R"({"id":"a1"})"), ok(5, R"({"shown":true})"), {"host.quickLook a1"}},
        {"quickLook without host or id", req(5, "quickLook"), err(5, "unsupported"), {}, noHost},

        {"update", req(6, "update", R"({"id":"a1","patch":{"title":"New"}})"),
         ok(6, R"({"item":@CHANGED@,"undo":"u-update"})"), {"update a1 {\"title\":\"New\"}"}},
        {"update with an empty patch", req(6, "update", R"({"id":"a1","patch":{}})"),
         ok(6, R"({"item":@CHANGED@,"undo":"u-update"})"), {"update a1 {}"}},
        {"update without patch", req(6, "update", R"({"id":"a1"})"), err(6, "invalid"), {}},
        {"update without id", req(6, "update", R"({"patch":{}})"), err(6, "invalid"), {}},
        {"update with a patch that does not convert", req(6, "update", R"({"id":"a1","patch":{"title":5}})"),
         internal(6), {}},
        {"update with a null patch", req(6, "update", R"({"id":"a1","patch":null})"), internal(6), {}},
        {"markCodeUsed", req(7, "markCodeUsed", R"({"id":"a1"})"), ok(7, R"({"item":@CHANGED@})"), {"markCodeUsed a1"}},
        {"markCodeUsed without id", req(7, "markCodeUsed", R"({"id":5})"), err(7, "invalid"), {}},
        {"delete", req(8, "delete", R"({"id":"a1"})"), ok(8, R"({"undo":"u-delete"})"), {"delete a1"}},
        {"delete failing with the service's error", req(8, "delete", R"({"id":"a9"})"),
         R"({"error":{"code":"notFound","itemId":"a9","message":{"en":"Gone.","ko":"없음."}},"id":8,"ok":false,"v":1})",
         {"delete a9"}, failing("delete", PouchError(Code::notFound, LocalizedText("Gone.", "없음."), "a9"))},
        {"delete failing otherwise", req(8, "delete", R"({"id":"a1"})"), internal(8), {"delete a1"},
         [](WireBench& b) { b.log.failNext("delete", std::runtime_error("disk on fire")); }},
        {"deleteMany", req(9, "deleteMany", R"({"ids":["a1","a2"]})"), ok(9, R"({"undo":"u-many"})"),
         {"deleteMany 2 a1"}},
        {"deleteMany with an empty list", req(9, "deleteMany", R"({"ids":[]})"), err(9, "invalid"), {}},
        {"deleteMany with an empty id", req(9, "deleteMany", R"({"ids":["a1",""]})"), err(9, "invalid"), {}},
        {"deleteMany with a number", req(9, "deleteMany", R"({"ids":["a1",2]})"), err(9, "invalid"), {}},
        {"deleteMany with a string", req(9, "deleteMany", R"({"ids":"a1"})"), err(9, "invalid"), {}},
        {"restore", req(10, "restore", R"({"id":"d1"})"), ok(10), {"restore d1"}},
        {"purge", req(11, "purge", R"({"id":"d1"})"), ok(11), {"purge d1"}},
        {"purge without id", req(11, "purge"), err(11, "invalid"), {}},
        {"emptyDeleted", req(12, "emptyDeleted", "null"), ok(12), {"emptyRecentlyDeleted"}},
        {"undo", req(13, "undo", R"({"token":"u-delete"})"), ok(13), {"undo u-delete"}},
        {"undo with an empty token", req(13, "undo", R"({"token":""})"), err(13, "invalid"), {}},
        {"undo failing", req(13, "undo", R"({"token":"old"})"), err(13, "notFound"), {"undo old"},
         failing("undo", PouchError(Code::notFound))},
        {"restorePrevious", req(14, "restorePrevious", R"({"id":"a1"})"),
         ok(14, R"({"item":@CHANGED@,"undo":"u-previous"})"), {"restorePrevious a1"}},
        {"tuckIn", req(15, "tuckIn"), ok(15), {"host.openCard"}},
        {"tuckIn without host", req(15, "tuckIn"), err(15, "unsupported"), {}, noHost},
        {"addFile", req(16, "addFile"), ok(16), {"host.addFile"}},
        {"addFile without host", req(16, "addFile"), err(16, "unsupported"), {}, noHost},
        {"editValue", req(17, "editValue", R"({"id":"a1"})"), ok(17), {"host.editValue a1"}},
        {"editValue without host", req(17, "editValue", R"({"id":"a1"})"), err(17, "unsupported"), {}, noHost},
        {"editValue without id", req(17, "editValue"), err(17, "invalid"), {}},

        // The pouch, its keys and settings.
        {"hello", req(20, "hello"), ok(20, R"({"agent":"9.9.9","protocol":1,"thisMac":"Studio"})"),
         {"onHello", "syncIfStale", "state"}},
        {"state with update coordination", req(21, "state"), ok(21, "@STATE@"), {"state", kAfterOverlay}},
        {"state without update coordination", req(21, "state"), ok(21, "@ENGINESTATE@"), {"state"}, noUpdates},
        {"lock", req(22, "lock"), ok(22, "@STATE@"), {"lock", "state", kAfterOverlay}},
        {"unlock", req(23, "unlock"), ok(23, "@STATE@"), {"unlock open your pouch", "state", kAfterOverlay},
         [](WireBench& b) { b.service->stateValue.locked = true; }},
        {"unlock in Korean", req(23, "unlock"), ok(23, "@STATE@"), {"unlock 파우치 열기", "state", kAfterOverlay},
         [](WireBench& b) { b.language = Language::ko; }},
        {"unlock refused", req(23, "unlock"), err(23, "authFailed"), {"unlock open your pouch"},
         failing("unlock", PouchError(Code::authFailed))},
        {"createPouch", req(24, "createPouch"), ok(24, "@STATE@"), {"createPouch", "state", kAfterOverlay}},
        {"createPouch refused", req(24, "createPouch"), err(24, "unsupported"), {"createPouch"},
         failing("createPouch", PouchError(Code::unsupported))},
        {"resolvePurges apply", req(25, "resolvePurges", R"({"apply":true})"), ok(25, "@STATE@"),
         {"resolvePausedPurges true", "state", kAfterOverlay}},
        {"resolvePurges keep", req(25, "resolvePurges", R"({"apply":false})"), ok(25, "@STATE@"),
         {"resolvePausedPurges false", "state", kAfterOverlay}},
        {"resolvePurges with apply as text", req(25, "resolvePurges", R"({"apply":"true"})"), err(25, "invalid"), {}},
        {"resolvePurges with apply as 1", req(25, "resolvePurges", R"({"apply":1})"), err(25, "invalid"), {}},
        {"resolvePurges with apply null", req(25, "resolvePurges", R"({"apply":null})"), err(25, "invalid"), {}},
        {"resolvePurges without apply", req(25, "resolvePurges"), err(25, "invalid"), {}},
        {"sessionEnded", req(26, "sessionEnded"), ok(26), {"handle sessionEnded"}},
        {"settings", req(27, "settings"), ok(27, "@SETTINGS@"), {"settings"}},
        {"setSettings", req(28, "setSettings", R"({"settings":)" + settingsWithHotkey("ctrl+alt+k") + "}"),
         ok(28, "@SETTINGS@"), {"setSettings ctrl+alt+k", "settings", "onSettings ctrl+alt+k", "settings"}},
        {"setSettings without settings", req(28, "setSettings"), err(28, "invalid"), {}},
        {"setSettings with settings that do not convert", req(28, "setSettings", R"({"settings":{"hotkey":5}})"),
         internal(28), {}},
        {"setSettings rejected", req(28, "setSettings", R"({"settings":)" + settingsWithHotkey("x") + "}"),
         err(28, "invalid"), {"setSettings x"}, failing("setSettings", PouchError(Code::invalid))},
        {"password enter", req(29, "password", R"({"action":"enter"})"), ok(29), {"host.password enter", "onChanged 2"}},
        {"password change", req(29, "password", R"({"action":"change"})"), ok(29), {"host.password change"}},
        {"password with a capital", req(29, "password", R"({"action":"Enter"})"), err(29, "invalid"), {}},
        {"password with an action padded", req(29, "password", R"({"action":" enter"})"), err(29, "invalid"), {}},
        {"password without action", req(29, "password"), err(29, "invalid"), {}},
        {"password without host", req(29, "password", R"({"action":"enter"})"), err(29, "unsupported"), {}, noHost},
        {"password with a bad action and no host", req(29, "password", R"({"action":"nope"})"), err(29, "invalid"),
         {}, noHost},
        {"password sheet cancelled", req(29, "password", R"({"action":"enter"})"), err(29, "cancelled"),
         {"host.password enter"}, failing("host.password", PouchError(Code::cancelled))},
        {"recoveryKey make", req(30, "recoveryKey", R"({"action":"make"})"), ok(30), {"host.recoveryKey make"}},
        {"recoveryKey enter", req(30, "recoveryKey", R"({"action":"enter"})"), ok(30),
         {"host.recoveryKey enter", "onChanged 2"}},
        {"recoveryKey with an action of the password sheet", req(30, "recoveryKey", R"({"action":"add"})"),
         err(30, "invalid"), {}},
        {"recoveryKey without host", req(30, "recoveryKey", R"({"action":"make"})"), err(30, "unsupported"), {},
         noHost},

        // Maintenance, updates, uninstalling.
        {"history", req(40, "history"), ok(40, R"({"lines":@LINES@})"), {"history 200"}},
        {"devices", req(41, "devices"), ok(41, R"({"devices":@DEVICES@})"), {"devices"}},
        {"removeDevice without a password", req(42, "removeDevice", R"({"id":"m2"})"), ok(42),
         {"removeDevice m2 no password"}},
        {"removeDevice with a password", req(42, "removeDevice", R"({"id":"m2"})"), ok(42),
         {"removeDevice m2 no password", "host.confirmPassword", "removeDevice m2 password right"},
         failing("removeDevice", PouchError(Code::passwordNeeded))},
        {"removeDevice, prompt cancelled", req(42, "removeDevice", R"({"id":"m2"})"), err(42, "cancelled"),
         {"removeDevice m2 no password", "host.confirmPassword"},
         [](WireBench& b) {
             // Two calls of different names are armed. The first removeDevice asks for a password,
             // the prompt is then cancelled, and the answer is cancelled with no second
             // removeDevice in the calls.
             b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
             b.log.failNext("host.confirmPassword", PouchError(Code::cancelled));
         }},
        {"removeDevice, wrong password not retried", req(42, "removeDevice", R"({"id":"m2"})"), err(42, "authFailed"),
         {"removeDevice m2 no password", "host.confirmPassword", "removeDevice m2 password wrong"},
         [](WireBench& b) {
             b.host->typedPassword = "wrong horse";
             // Failures armed for one name are used up in order: the first call takes
             // passwordNeeded and leads to the prompt, the second takes authFailed, and that
             // becomes the answer with no further prompt.
             b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
             b.log.failNext("removeDevice", PouchError(Code::authFailed));
         }},
        {"removeDevice, password needed twice", req(42, "removeDevice", R"({"id":"m2"})"),
         err(42, "passwordNeeded"),
         {"removeDevice m2 no password", "host.confirmPassword", "removeDevice m2 password right"},
         [](WireBench& b) {
             b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
             // The second passwordNeeded is answered as it is. The user is asked once per request,
             // so a service that keeps wanting a password can't make the prompt come back for
             // ever.
             b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
         }},
        {"removeDevice needing a password without host", req(42, "removeDevice", R"({"id":"m2"})"),
         err(42, "unsupported"), {"removeDevice m2 no password"},
         [](WireBench& b) {
             // The host matters here once the service has asked for a password, so the first
             // removeDevice still happens, and unsupported is answered in place of passwordNeeded.
             b.dispatcher->host.reset();
             b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
         }},
        {"removeDevice failing otherwise", req(42, "removeDevice", R"({"id":"m2"})"), err(42, "notFound"),
         {"removeDevice m2 no password"}, failing("removeDevice", PouchError(Code::notFound))},
        {"removeDevice without id", req(42, "removeDevice"), err(42, "invalid"), {}},
        {"tidyUp", req(43, "tidyUp"), ok(43, R"({"suggestions":@SUGGESTIONS@})"), {"tidyUp"}},
        {"checkForUpdates", req(44, "checkForUpdates"), ok(44, R"({"update":@CHECKING@})"), {"updates.checkNow"}},
        {"checkForUpdates without coordination", req(44, "checkForUpdates"), err(44, "unsupported"), {}, noUpdates},
        {"installUpdate", req(45, "installUpdate"), ok(45), {"updates.installNow"}},
        {"installUpdate with nothing ready", req(45, "installUpdate"), errMessage(45, "updateRefused", refusedMessage),
         {"updates.installNow"}, failing("updates.installNow", refusedUpdate)},
        {"installUpdate without coordination", req(45, "installUpdate"), err(45, "unsupported"), {}, noUpdates},
        {"uninstall", req(46, "uninstall"), ok(46), {"uninstall"}},
        {"uninstall without the callback", req(46, "uninstall"), err(46, "unsupported"), {},
         [](WireBench& b) { b.dispatcher->uninstall = nullptr; }},

        // The closed mode.
        {"closed: hello served", req(50, "hello"), ok(50, R"({"agent":"9.9.9","protocol":1,"thisMac":"Studio"})"),
         {"onHello", "syncIfStale", "state"},
         [](WireBench& b) { b.dispatcher->refusal = PouchError(Code::folder, LocalizedText("Folder.", "폴더.")); }},
        {"closed: items refused", req(51, "items"), errMessage(51, "folder", R"({"en":"Folder.","ko":"폴더."})"), {},
         [](WireBench& b) { b.dispatcher->refusal = PouchError(Code::folder, LocalizedText("Folder.", "폴더.")); }},
        {"closed: uninstall served with the callback", req(52, "uninstall"), ok(52), {"uninstall"},
         [](WireBench& b) { b.dispatcher->refusal = PouchError(Code::locked); }},
        {"closed: uninstall refused without the callback", req(53, "uninstall"), err(53, "locked"), {},
         [](WireBench& b) {
             b.dispatcher->refusal = PouchError(Code::locked);
             // In the closed mode uninstall is let through on the strength of its callback.
             // Without one it gets the refusal, locked, and not the unsupported that the open mode
             // gives for the same lack.
             b.dispatcher->uninstall = nullptr;
         }},
        {"closed: a bad line is still invalid", "nope", err(0, "invalid"), {},
         [](WireBench& b) { b.dispatcher->refusal = PouchError(Code::locked); }},
    };
}

TEST(WireDispatcher, AnswersEveryOperationByTheTable) {
    std::set<std::string> opsSeen;
    for (const WireRow& row : rows()) {
        SCOPED_TRACE(row.name);
        // A new bench for every row, so armed failures, log entries and changed state can't carry
        // over to the next one.
        WireBench b;
        // Must come before both send and expand: with locked set here, the expected @STATE@ shows
        // a locked pouch as well.
        if (row.arrange) row.arrange(b);
        const std::string answer = b.send(row.line);
        EXPECT_EQ(answer, b.expand(row.expected));
        EXPECT_EQ(b.log.entries, row.calls);
        // Calls made for a request run with the window bound as the current surface, and the log
        // notes the surface for them. The next line checks the other half: once the answer is out,
        // the surface is agent again.
        for (PouchSurface s : b.log.surfaces) EXPECT_EQ(s, PouchSurface::window);
        EXPECT_EQ(currentSurface(), PouchSurface::agent);
        // Every request that decodes and passes the gates names its operation.
        try {
            // The line is decoded a second time just to learn its operation. Rows that don't
            // decode, such as "hello", throw and are passed over; refused and failing rows do
            // count, since they name an operation too.
            const WireRequest request = WireRequest::fromLine(row.line);
            opsSeen.insert(std::string(toString(request.op)));
        } catch (const JSONError&) {
        }
    }
    // A WireOp added without a row fails here. This says nothing of how well an operation is
    // covered, a single refused row being enough.
    EXPECT_EQ(opsSeen.size(), allCases<WireOp>().size());
}

TEST(WireDispatcher, HistoryLimitIsClampedToZeroThroughAThousand) {
    // The limit is held to 0 through 1000 and its fraction dropped: 999.99 gives 999 and 0.5 gives
    // 0. The bounds have to come before the conversion, because turning 1e300 into an integer is
    // undefined in C++. What is not a number, true and "10" included, counts as missing and gives
    // 200.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"limit":5000})", "history 1000"},    {R"({"limit":1000.7})", "history 1000"},
        {R"({"limit":1000})", "history 1000"},    {R"({"limit":999.99})", "history 999"},
        {R"({"limit":12.9})", "history 12"},      {R"({"limit":12})", "history 12"},
        {R"({"limit":0.5})", "history 0"},        {R"({"limit":0})", "history 0"},
        {R"({"limit":-5})", "history 0"},         {R"({"limit":-1e300})", "history 0"},
        {R"({"limit":1e300})", "history 1000"},   {R"({"limit":9223372036854775807})", "history 1000"},
        {R"({"limit":"10"})", "history 200"},     {R"({"limit":null})", "history 200"},
        {R"({"limit":true})", "history 200"},     {R"({})", "history 200"},
        {R"([])", "history 200"},
    };
    for (const auto& [args, call] : cases) {
        SCOPED_TRACE(args);
        WireBench b;
        const std::string answer = b.send(req(1, "history", args));
        EXPECT_EQ(answer, b.expand(ok(1, R"({"lines":@LINES@})")));
        EXPECT_EQ(b.log.entries, std::vector<std::string>{call});
    }
}

TEST(WireDispatcher, DeleteManyTakesOneToAThousandIdsOfAtMost64Characters) {
    // Builds the arguments with one id repeated: idsOf(2, "a1") gives {"ids":["a1","a1"]}. The
    // accepted row of 1000 equal ids therefore also shows that duplicates are not refused.
    const auto idsOf = [](std::size_t count, const std::string& id) {
        std::string list = "[";
        for (std::size_t i = 0; i < count; ++i) list += (i ? ",\"" : "\"") + id + "\"";
        return R"({"ids":)" + list + "]}";
    };
    const auto repeat = [](const std::string& piece, std::size_t n) {
        std::string out;
        for (std::size_t i = 0; i < n; ++i) out += piece;
        return out;
    };
    struct Case {
        std::string name;
        std::string args;
        bool accepted;
    };
    // Length is counted in characters as a reader sees them, not in bytes or code points. A family
    // emoji here is 18 bytes, so 64 of them are 1152 bytes and pass, while 65 letters x are 65
    // bytes and fail. A limit of 64 bytes would turn away even the 64 Hangul syllables, which take
    // 192.
    const std::vector<Case> cases = {
        {"1000 ids of 64 characters", idsOf(1000, repeat("x", 64)), true},
        {"1001 ids", idsOf(1001, "a1"), false},
        {"an id of 65 characters", idsOf(1, repeat("x", 65)), false},
        {"64 Hangul syllables (192 bytes)", idsOf(1, repeat("가", 64)), true},
        {"65 Hangul syllables", idsOf(1, repeat("가", 65)), false},
        {"64 letters with combining accents", idsOf(1, repeat("e\xCC\x81", 64)), true},
        {"64 family emoji", idsOf(1, repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 64)),
         true},
        {"65 family emoji", idsOf(1, repeat("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 65)),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireBench b;
        const std::string answer = b.send(req(9, "deleteMany", c.args));
        if (c.accepted) {
            EXPECT_EQ(answer, ok(9, R"({"undo":"u-many"})"));
            // One service call carries the whole list, so the deletion has one undo token however
            // many ids there are.
            ASSERT_EQ(b.log.entries.size(), 1u);
        } else {
            EXPECT_EQ(answer, err(9, "invalid"));
            EXPECT_TRUE(b.log.entries.empty());  // nothing deleted
        }
    }
}

TEST(WireDispatcher, RemoveDeviceWipesTheConfirmedPasswordWhateverTheSecondCallGives) {
    // Both ways out of the second call are tried, since a wipe placed after the call would be
    // skipped when an error leaves first.
    for (const bool secondFails : {false, true}) {
        SCOPED_TRACE(secondFails ? "second call fails" : "second call succeeds");
        WireBench b;
        b.log.failNext("removeDevice", PouchError(Code::passwordNeeded));
        if (secondFails) b.log.failNext("removeDevice", PouchError(Code::authFailed));
        const std::string answer = b.send(req(1, "removeDevice", R"({"id":"m2"})"));
        EXPECT_EQ(answer, secondFails ? err(1, "authFailed") : ok(1));
        ASSERT_EQ(b.host->handedOut.size(), 1u);
        ASSERT_EQ(b.service->passwordsSeen.size(), 1u);
        // The service saw the very buffer the prompt gave, and it is wiped.
        EXPECT_TRUE(b.service->passwordsSeen[0].sharesStorageWith(b.host->handedOut[0]));
        // The length must be unchanged: a buffer cut to nothing would pass allZero without showing
        // that the password's bytes were overwritten.
        EXPECT_EQ(b.host->handedOut[0].count(), b.host->typedPassword.size());
        EXPECT_TRUE(allZero(b.host->handedOut[0]));
    }
}

TEST(WireDispatcher, AnswersCarryTheirRequestIdWhateverOrderTheyFinishIn) {
    WireBench b;
    // With the gate in place the reveal stops inside the host until setValue is called, as an open
    // sheet would hold it.
    b.host->revealGate.emplace(b.executor);
    std::vector<std::string> answers;
    // Keeps a reference to answers, which therefore has to outlive both requests. The same
    // callback serves the two, so the order in the list is the order of finishing.
    const auto collect = [&answers](std::string line) { answers.push_back(std::move(line)); };
    b.dispatcher->submit(b.executor, req(1, "reveal", R"({"id":"a1"})"), collect);
    b.dispatcher->submit(b.executor, req(2, "items"), collect);
    // Runs what can run and returns while the reveal still waits. send would not do here, as it
    // runs until its one request is answered.
    b.executor.drain();
    // The reveal sheet is still open: the later request is answered first.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], b.expand(ok(2, R"({"items":@LIVE@})")));
    EXPECT_EQ(currentSurface(), PouchSurface::agent);  // the binding does not leak

    b.host->revealGate->setValue(false);
    b.executor.drain();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1], ok(1, R"({"shown":false})"));
    for (PouchSurface s : b.log.surfaces) EXPECT_EQ(s, PouchSurface::window);
}

TEST(WireDispatcher, APendingRequestKeepsTheDispatcherAndNotTheHost) {
    WireBench b;
    b.host->revealGate.emplace(b.executor);
    std::vector<std::string> answers;
    b.dispatcher->submit(b.executor, req(1, "reveal", R"({"id":"a1"})"),
                         [&answers](std::string line) { answers.push_back(std::move(line)); });
    b.executor.drain();
    std::weak_ptr<WireDispatcher> weak = b.dispatcher;
    // The bench held the owning pointer outside the request, so what keeps the object now is the
    // pending reveal. Otherwise the answer would have to come from a destroyed dispatcher.
    b.dispatcher.reset();
    EXPECT_FALSE(weak.expired());
    b.host->revealGate->setValue(true);
    b.executor.drain();
    EXPECT_EQ(answers, std::vector<std::string>{ok(1, R"({"shown":true})")});
    // Once answered, the request lets go and the dispatcher ends with it; a cycle between the two
    // would leave it alive here.
    EXPECT_TRUE(weak.expired());

    // The dispatcher never keeps the surfaces alive: once they are gone,
    // operations that need them are unsupported.
    WireBench c;
    // This drops the host itself, where noHost cuts the dispatcher's link to a living one. The
    // answer is the same, which shows that the link doesn't own.
    c.host.reset();
    EXPECT_EQ(c.send(req(2, "tuckIn")), err(2, "unsupported"));
}

TEST(WireDispatcher, AddFileHandsTheHostItsRequesterSoTheDialogCanGoWithIt) {
    WireBench b;
    // The requester's token travels as the last argument of submit and is compared below with what
    // the host received; without it the host would have nothing to tell it that the requester is
    // gone.
    const auto gone = Cancellation::make(b.executor);
    std::vector<std::string> answers;
    b.dispatcher->submit(b.executor, req(1, "addFile"), [&answers](std::string line) { answers.push_back(line); },
                         gone);
    b.executor.drain();
    EXPECT_EQ(answers, std::vector<std::string>{ok(1)});
    EXPECT_EQ(b.host->addFileRequester, gone);
}

TEST(WireDispatcher, AsksForTheLanguageOnceForEveryOperationThatRuns) {
    WireBench b;
    b.send(req(1, "copy", R"({"id":"a1"})"));
    EXPECT_EQ(b.languageAsks, 1);
    b.send(req(2, "hello"));
    // hello asks too, although it shows no prompt. The three lines sent after it never reach an
    // operation: one is no request, one has another version and one is refused in the closed mode,
    // so the count stays at 2.
    EXPECT_EQ(b.languageAsks, 2);
    b.send("nonsense");
    b.send(R"({"v":2,"id":3,"op":"hello","args":{}})");
    b.dispatcher->refusal = PouchError(Code::locked);
    b.send(req(4, "items"));
    EXPECT_EQ(b.languageAsks, 2);
}

TEST(WireDispatcher, HelloReportsTheVersionAssignedLast) {
    WireBench b;
    // Replaces the 9.9.9 the bench set; hello reads the version when it answers and keeps no
    // earlier copy. The apostrophe in the name below goes into the JSON unescaped.
    b.dispatcher->agentVersion = "3.1.4";
    b.service->stateValue.thisMac = "Kim's MacBook";
    EXPECT_EQ(b.send(req(1, "hello")), ok(1, R"({"agent":"3.1.4","protocol":1,"thisMac":"Kim's MacBook"})"));
}

TEST(WireDispatcher, AnAnswerThatCannotBeWrittenBecomesTheFixedInternalLine) {
    WireBench b;
    // JSON text must be UTF-8, so this answer fails when it is encoded, after the operation itself
    // has run. The replacement is one fixed line with id 0, not 77, and it carries no message. Its
    // 53 characters leave no room for a newline at the end.
    b.dispatcher->agentVersion = "\xFF\xFE";  // not UTF-8
    const std::string answer = b.send(req(77, "hello"));
    EXPECT_EQ(answer, R"({"error":{"code":"internal"},"id":0,"ok":false,"v":1})");
    EXPECT_EQ(answer.size(), 53u);
}

TEST(WireDispatcher, ChangedEventsNameTheChangedPartsButNotLocked) {
    // A part that didn't change is left out, not written as false. locked has no key of its own,
    // so a change of it alone still makes an event, with empty data. Keys come out sorted,
    // whatever order the flags are given in.
    const std::vector<std::pair<PouchChange, std::string>> cases = {
        {PouchChange{PouchChange::items, PouchChange::state}, R"({"data":{"items":true,"state":true},"event":"changed","v":1})"},
        {PouchChange::locked, R"({"data":{},"event":"changed","v":1})"},
        {PouchChange{}, R"({"data":{},"event":"changed","v":1})"},
        {PouchChange{PouchChange::items, PouchChange::state, PouchChange::settings, PouchChange::history,
                     PouchChange::locked},
         R"({"data":{"history":true,"items":true,"settings":true,"state":true},"event":"changed","v":1})"},
    };
    for (const auto& [change, line] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(WireDispatcher::encode(WireDispatcher::event(change)), line);
    }
}

TEST(WireDispatcher, AnsweringADecodedRequestSkipsTheLine) {
    WireBench b;
    // The overload for a decoded request gives a WireResponse and no text. The empty args lack an
    // id, so markCodeUsed is turned away as invalid, just as it is when sent as a line, and the
    // response keeps id 5.
    const WireResponse response =
        runUntilDone(b.executor, b.dispatcher->handle(WireRequest(5, WireOp::markCodeUsed, JSONValue::object())));
    EXPECT_EQ(response, WireResponse(5, PouchError(Code::invalid)));
}

}  // namespace
}  // namespace morvane
