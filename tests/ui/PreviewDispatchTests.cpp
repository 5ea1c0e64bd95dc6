// Every operation of the window protocol, answered by the dispatcher over the
// preview pouch: each one answers, and the pouch's own answers hold the
// samples.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Preview/PreviewPouch.h"
#include "PouchUI/Core/Socket/WireDispatcher.h"
#include "model/Async/Executor.h"
#include "model/JSONCodec.h"
#include "tests/ui/FakeHosts.h"

namespace morvane {
namespace {

using testing::FakeLog;
using testing::FakeNativeHost;
using testing::FakeUpdates;

// A live sample and one that starts among the recently deleted, so the restore and purge rows have
// something to act on in a fresh pouch.
const std::string wifi = "B4C6D8F0H2J4K6M8N0P2Q4R6S8";
const std::string gone = "F4H6K8M0N2P4Q6R8S0T2V4W6X8";

Task<void> nothing() { co_return; }

// Declaration order matters: members are initialised top to bottom, so log must come before the
// two fakes that take it, and pouch and host before the dispatcher built from them.
struct Bench {
    FakeLog log;
    std::shared_ptr<PreviewPouch> pouch = std::make_shared<PreviewPouch>(
        std::make_shared<PreviewClipboard>(std::make_shared<MemoryPasteboard>("preview")), [] { return systemNow(); });
    std::shared_ptr<FakeNativeHost> host = std::make_shared<FakeNativeHost>(log);
    std::shared_ptr<FakeUpdates> updates = std::make_shared<FakeUpdates>(log);
    ManualExecutor executor;
    std::shared_ptr<WireDispatcher> dispatcher =
        std::make_shared<WireDispatcher>(pouch, host, [] { return Language::en; });

    Bench() {
        dispatcher->updates = updates;
        dispatcher->agentVersion = "9.9.9";
        dispatcher->uninstall = [] { return nothing(); };
    }
    // Covers the whole round trip: the request line goes through handle, the executor runs the
    // task to its end, and the reply line is parsed back, so an unreadable reply shows up here
    // too.
    WireResponse send(const std::string& line) {
        return WireResponse::fromLine(runUntilDone(executor, dispatcher->handle(line)));
    }
};

// Both parts are pasted in unescaped, so args must already be valid JSON. req("state") gives
// {"v":1,"id":1,"op":"state","args":{}}.
std::string req(const std::string& op, const std::string& args = "{}") {
    return R"({"v":1,"id":1,"op":")" + op + R"(","args":)" + args + "}";
}

TEST(PreviewDispatch, EveryOperationAnswers) {
    PouchSettings settings;
    settings.hotkey = "ctrl+shift+k";
    // A row's before step prepares the bench for operations that need earlier state; an empty
    // function is skipped.
    struct Row {
        std::string line;
        std::function<void(Bench&)> before = {};
    };
    const std::vector<Row> rows = {
        {req("hello")},
        {req("state")},
        {req("items")},
        {req("items", R"({"deleted":true})")},
        {req("copy", R"({"id":")" + wifi + R"("})")},
        {req("copy", R"({"id":")" + wifi + R"(","as":"account"})")},
        {req("reveal", R"({"id":")" + wifi + R"("})")},
        {req("export", R"({"id":")" + wifi + R"("})")},
        {req("quickLook", R"({"id":")" + wifi + R"("})")},
        {req("update", R"({"id":")" + wifi + R"(","patch":{"title":"Studio net"}})")},
        {req("markCodeUsed", R"({"id":"C1D3F5H7J9K1M3N5P7Q9R1S3T5"})")},
        {req("delete", R"({"id":")" + wifi + R"("})")},
        {req("deleteMany", R"({"ids":[")" + wifi + R"(","7Q2K9M4XB3N6P8R1T5V0W2Y4ZA"]})")},
        {req("restore", R"({"id":")" + gone + R"("})")},
        {req("purge", R"({"id":")" + gone + R"("})")},
        {req("emptyDeleted")},
        {req("undo", R"({"token":"TOKEN"})")},
        {req("tuckIn")},
        {req("addFile")},
        {req("editValue", R"({"id":")" + wifi + R"("})")},
        {req("lock")},
        {req("unlock")},
        {req("settings")},
        {req("setSettings", R"({"settings":)" + Wire::encode(settings.toJSON()) + "}")},
        {req("password", R"({"action":"enter"})")},
        {req("recoveryKey", R"({"action":"make"})")},
        {req("history")},
        {req("devices")},
        {req("removeDevice", R"({"id":"d2"})")},
        {req("tidyUp")},
        {req("createPouch")},
        {req("sessionEnded")},
        {req("restorePrevious", R"({"id":")" + wifi + R"("})"),
         [](Bench& b) {
             // The samples start with no previous value for this item, and restoring one would
             // then be refused, so a replacement is made first.
             runUntilDone(b.executor, b.pouch->replaceValue(wifi, SecretBytes(std::string_view("new value"))));
         }},
        {req("resolvePurges", R"({"apply":true})"), [](Bench& b) { b.pouch->pausePurges({wifi}, std::nullopt); }},
        {req("checkForUpdates")},
        {req("installUpdate")},
        {req("uninstall")},
    };
    std::set<std::string> ops;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        // A new bench for each row keeps a delete, a lock or a purge from changing what later rows
        // find.
        Bench b;
        std::string line = row.line;
        if (row.before) row.before(b);
        // Only the undo row holds the upper-case placeholder; the search is case-sensitive, so its
        // "token" key does not match. An undo token exists only after a real change on this same
        // bench, so it is fetched here and put over the placeholder's five characters.
        if (auto at = line.find("TOKEN"); at != std::string::npos) {
            // The token of the delete made before.
            const auto answer = b.send(req("delete", R"({"id":"7Q2K9M4XB3N6P8R1T5V0W2Y4ZA"})"));
            ASSERT_TRUE(answer.result && answer.result->find("undo"));
            line.replace(at, 5, answer.result->find("undo")->asString());
        }
        const WireResponse answer = b.send(line);
        // The name is read back from the line that was sent, so the set counts what was really
        // asked.
        ops.insert(JSONValue::parse(line).find("op")->asString());
        EXPECT_TRUE(answer.ok) << (answer.error ? std::string(toString(answer.error->code)) : std::string());
    }
    // The 37 rows name 35 different operations, since items and copy each appear twice. A row for
    // a further operation has to raise this number.
    EXPECT_EQ(ops.size(), 35u);
}

TEST(PreviewDispatch, StateAndItemsAreTheSamples) {
    Bench b;
    const auto state = b.send(req("state"));
    ASSERT_TRUE(state.result);
    // The count leaves out the deleted sample: 26 are live, and the list below must have the same
    // size.
    EXPECT_EQ(*state.result->find("count"), JSONValue(26));
    const auto items = b.send(req("items"));
    ASSERT_TRUE(items.result);
    const auto& list = items.result->find("items")->asArray();
    ASSERT_EQ(list.size(), 26u);
    EXPECT_EQ(*list.front().find("title"), JSONValue("OpenAI API key"));
}

}  // namespace
}  // namespace morvane
