/*
 * Pins the line protocol between the app's processes at the level of bytes: what each message type
 * writes, what it reads back, and what it refuses with a JSONError. Requests, responses and events
 * go out through line() and come back through fromLine(), so most tests either compare the text
 * literally or send a message through both. The socket path tests then check the order in which
 * the places for the agent's socket are tried, overriding environment variables for the length of
 * a test. The last test takes a small struct through Wire::from and Wire::decode, which rely on
 * its own toJSON and fromJSON.
 */
#include "model/Wire.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

using namespace morvane;

// The group id is the team id followed by ".dev.morvane.app", and it also names the socket's
// folder in the path tests below, so changing it moves the socket.
TEST(Wire, Constants) {
    EXPECT_EQ(Wire::version, 1);
    EXPECT_EQ(Wire::maxLine, 1048576u);
    EXPECT_EQ(Wire::groupId, "KX7WQ2PJ4N.dev.morvane.app");
    EXPECT_EQ(Wire::teamId, "KX7WQ2PJ4N");
    EXPECT_EQ(Wire::updaterIdentifier, "dev.morvane.app.updater");
}

TEST(WireOp, AllCasesInOrderWithTheirTexts) {
    const auto all = allCases<WireOp>();
    ASSERT_EQ(all.size(), 35u);
    std::string joined;
    // A space follows each text, the last one included, which is why the expected literal ends in
    // a space. Joining them checks order and spelling in one comparison.
    for (auto op : all) joined += std::string(toString(op)) + " ";
    EXPECT_EQ(joined,
              "hello state items copy reveal export quickLook update markCodeUsed delete deleteMany restore purge "
              "emptyDeleted undo tuckIn addFile editValue lock unlock settings setSettings password recoveryKey "
              "history devices removeDevice tidyUp createPouch sessionEnded restorePrevious resolvePurges "
              "checkForUpdates installUpdate uninstall ");
    for (auto op : all) EXPECT_EQ(fromString<WireOp>(toString(op)), op);
    // Matching is case-sensitive, and a trailing underscore, which C++ forces on names such as
    // delete_, is not part of the wire text.
    EXPECT_FALSE(fromString<WireOp>("Copy"));
    EXPECT_FALSE(fromString<WireOp>("export_"));
}

TEST(WireMessages, ByteExactLines) {
    // Keys are set as id, then folder, but come out as folder, then id: the written order is
    // sorted, not the order of insertion. Byte comparison depends on that.
    JSONValue args = JSONValue::object();
    args.set("id", "item-1");
    args.set("folder", "/tmp/a/b");
    EXPECT_EQ(WireRequest(7, WireOp::copy, args).line(),
              "{\"args\":{\"folder\":\"/tmp/a/b\",\"id\":\"item-1\"},\"id\":7,\"op\":\"copy\",\"v\":1}\n");
    EXPECT_EQ(WireRequest(8, WireOp::delete_, JSONValue::object()).line(),
              "{\"args\":{},\"id\":8,\"op\":\"delete\",\"v\":1}\n");

    JSONValue result = JSONValue::object();
    result.set("clearsInSeconds", 30);
    EXPECT_EQ(WireResponse(7, result).line(), "{\"id\":7,\"ok\":true,\"result\":{\"clearsInSeconds\":30},\"v\":1}\n");
    // With no message given, the key is left out rather than written as null. Only itemId joins
    // the code.
    EXPECT_EQ(WireResponse(9, PouchError(PouchError::Code::notFound, std::nullopt, std::string("x"))).line(),
              "{\"error\":{\"code\":\"notFound\",\"itemId\":\"x\"},\"id\":9,\"ok\":false,\"v\":1}\n");
    EXPECT_EQ(WireResponse(0, PouchError(PouchError::Code::authFailed, LocalizedText("No.", "아니요."))).line(),
              "{\"error\":{\"code\":\"authFailed\",\"message\":{\"en\":\"No.\",\"ko\":\"아니요.\"}},\"id\":0,\"ok\":false,"
              "\"v\":1}\n");

    JSONValue data = JSONValue::object();
    data.set("items", true);
    data.set("state", true);
    EXPECT_EQ(WireEvent(WireEvent::Name::changed, data).line(),
              "{\"data\":{\"items\":true,\"state\":true},\"event\":\"changed\",\"v\":1}\n");
    // Unlike an absent error message, null event data keeps its key.
    EXPECT_EQ(WireEvent(WireEvent::Name::toast, JSONValue()).line(), "{\"data\":null,\"event\":\"toast\",\"v\":1}\n");
}

TEST(WireMessages, LineBreaksInsideStringsAreEscaped) {
    // The three bytes at the end are U+2028, the Unicode line separator, which some readers also
    // treat as a line break.
    const std::string l = WireRequest(1, WireOp::tuckIn, JSONValue("a\nb\r\xE2\x80\xA8")).line();
    // The first newline found must be the last byte, so a reader that splits the stream at
    // newlines gets exactly one message from it.
    EXPECT_EQ(l.find('\n'), l.size() - 1);
    EXPECT_EQ(WireRequest::fromLine(l).args.asString(), "a\nb\r\xE2\x80\xA8");
}

TEST(WireMessages, RoundTrips) {
    // The payload mixes a whole number, a fraction, a string and a null inside an object, since
    // each could change its kind on the way through text.
    const WireRequest q(42, WireOp::setSettings, JSONValue::parse(R"({"n":[1,2.5,"x"],"z":null})"));
    EXPECT_EQ(WireRequest::fromLine(q.line()), q);
    // Equal requests must hash alike, even when one was built in code and the other parsed.
    EXPECT_EQ(std::hash<WireRequest>{}(WireRequest::fromLine(q.line())), std::hash<WireRequest>{}(q));
    const WireResponse ok(3, JSONValue::parse("[1]"));
    EXPECT_EQ(WireResponse::fromLine(ok.line()), ok);
    const WireResponse bad(3, PouchError(PouchError::Code::locked));
    EXPECT_EQ(WireResponse::fromLine(bad.line()), bad);
    const WireEvent e(WireEvent::Name::select, JSONValue("id-1"));
    EXPECT_EQ(WireEvent::fromLine(e.line()), e);
}

TEST(WireMessages, ReadingTable) {
    // id and v written as whole doubles read as integers.
    const auto q = WireRequest::fromLine(R"({"args":{},"id":7.0,"op":"copy","v":1.0})");
    EXPECT_EQ(q.id, 7);
    EXPECT_EQ(q.v, 1);
    EXPECT_EQ(q.op, WireOp::copy);
    // args: null is a value.
    EXPECT_TRUE(WireRequest::fromLine(R"({"args":null,"id":1,"op":"lock","v":1})").args.isNull());
    // A null result or error reads as absent; ok is taken as written.
    const auto r = WireResponse::fromLine(R"({"error":null,"id":1,"ok":false,"result":null,"v":1})");
    EXPECT_FALSE(r.result);
    EXPECT_FALSE(r.error);
    EXPECT_FALSE(r.ok);
    // A missing data reads as null; unknown keys are ignored.
    const auto e = WireEvent::fromLine(R"({"event":"show","v":1,"extra":3})");
    EXPECT_TRUE(e.data.isNull());
    EXPECT_EQ(e.event, WireEvent::Name::show);
}

TEST(WireMessages, MalformedLinesAreRefused) {
    // Each object row but the last two departs from a valid request in one place. 7.5 fails where
    // 7.0 passes above, because only whole values become integers, and 1e300 is whole but fits no
    // 64-bit integer. The final rows hold a valid request with something after it: line()'s own
    // closing newline is accepted, further content is not.
    const std::vector<std::string> requests = {
        R"({"id":1,"op":"copy","v":1})",              // no args
        R"({"args":{},"op":"copy","v":1})",           // no id
        R"({"args":{},"id":1,"op":"copy"})",          // no v
        R"({"args":{},"id":1,"v":1})",                // no op
        R"({"args":{},"id":"1","op":"copy","v":1})",  // id a string
        R"({"args":{},"id":7.5,"op":"copy","v":1})",
        R"({"args":{},"id":1e300,"op":"copy","v":1})",
        R"({"args":{},"id":1,"op":"copy","v":"1"})",
        R"({"args":{},"id":1,"op":"Copy","v":1})",
        R"({"args":{},"id":1,"op":"export_","v":1})",
        R"({"args":{},"id":1,"op":3,"v":1})",
        R"({"args":{},"id":null,"op":"copy","v":1})",
        R"([1,2])",
        "",
        "{\"args\":{},\"id\":1,\"op\":\"copy\",\"v\":1}\n{}",
        "{\"args\":{},\"id\":1,\"op\":\"copy\",\"v\":1} x",
    };
    for (const auto& l : requests) {
        SCOPED_TRACE(l);
        EXPECT_THROW(WireRequest::fromLine(l), JSONError);
    }
    // ok must be a real boolean, so neither "true" nor 1 will do. An error must be an object with
    // a known code; a bare string is refused.
    const std::vector<std::string> responses = {
        R"({"id":1,"v":1})",
        R"({"id":1,"ok":"true","v":1})",
        R"({"id":1,"ok":1,"v":1})",
        R"({"error":{"code":"nope"},"id":1,"ok":false,"v":1})",
        R"({"error":"locked","id":1,"ok":false,"v":1})",
        R"({"ok":true,"v":1})",
    };
    for (const auto& l : responses) {
        SCOPED_TRACE(l);
        EXPECT_THROW(WireResponse::fromLine(l), JSONError);
    }
    // A missing data key is not in this list because it reads as null. A missing or fractional v
    // is refused.
    const std::vector<std::string> events = {
        R"({"data":{},"v":1})",
        R"({"data":{},"event":"changed"})",
        R"({"data":{},"event":"Changed","v":1})",
        R"({"data":{},"event":"changed","v":1.5})",
    };
    for (const auto& l : events) {
        SCOPED_TRACE(l);
        EXPECT_THROW(WireEvent::fromLine(l), JSONError);
    }
}

TEST(WireSocketPath, StepsInOrder) {
    const std::string home = "/home/someone";
    const std::optional<std::string> container = std::string("/run/user/1000/KX7WQ2PJ4N.dev.morvane.app");
    EXPECT_EQ(Wire::socketPath({{"MORVANE_SOCKET", "/tmp/x.sock"}}, container, home), "/tmp/x.sock");
    // An empty override counts as unset, so the search moves on to the container, and without one
    // to the folder under the home.
    EXPECT_EQ(Wire::socketPath({{"MORVANE_SOCKET", ""}}, container, home),
              "/run/user/1000/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
    EXPECT_EQ(Wire::socketPath({}, container, home), "/run/user/1000/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
    EXPECT_EQ(Wire::socketPath({{"MORVANE_SOCKET", ""}}, std::nullopt, home),
              "/home/someone/Library/Group Containers/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
    EXPECT_EQ(Wire::socketPath({{"OTHER", "/tmp/y"}}, std::nullopt, home),
              "/home/someone/Library/Group Containers/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
}

namespace {
// Sets or clears an environment variable for one test and puts it back.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : name_(name) {
        // The old value is copied into a string because setenv may invalidate the pointer that
        // getenv returned. An unset variable leaves old_ empty, which the destructor must tell
        // apart from one set to "".
        if (const char* old = getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvOverride() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> old_;
};
}  // namespace

TEST(WireSocketPath, UsesTheRuntimeFolderAndTheRealHome) {
    {
        // The trailing slash must not double in the result.
        EnvOverride runtime("XDG_RUNTIME_DIR", "/run/user/4242/");
        EXPECT_EQ(Wire::socketPath({}), "/run/user/4242/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
        EXPECT_EQ(Wire::socketPath({{"MORVANE_SOCKET", "/tmp/s"}}), "/tmp/s");
    }
    // No usable runtime folder: the real user's home, not a sandboxed HOME.
    EnvOverride runtime("XDG_RUNTIME_DIR", "relative/dir");
    EnvOverride sandboxHome("HOME", "/tmp/sandbox-home");
    const passwd* pw = getpwuid(getuid());
    // A user id may have no entry, as in some containers; there is then no expected home to
    // compare with.
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no user database entry";
    std::string expectedHome = pw->pw_dir;
    while (expectedHome.size() > 1 && expectedHome.back() == '/') expectedHome.pop_back();
    EXPECT_EQ(Wire::realHome(), expectedHome);
    EXPECT_EQ(Wire::socketPath({{"MORVANE_SOCKET", ""}}),
              expectedHome + "/Library/Group Containers/KX7WQ2PJ4N.dev.morvane.app/agent.sock");
}

namespace {
struct Dated {
    Date when;
    std::optional<std::string> note;
    JSONValue toJSON() const {
        JSONObjectWriter w;
        // An absent note leaves its key out altogether, as the expected text below shows.
        w.setDate("when", when).setOptional("note", note);
        return std::move(w).build();
    }
    static Dated fromJSON(const JSONValue& v) {
        JSONObjectReader r(v, "Dated");
        return Dated{r.date("when"), r.optString("note")};
    }
};
}  // namespace

TEST(Wire, FromAndDecodeGoThroughTheWireForm) {
    // The .7 is dropped, not rounded: the text ends in 09:30:00, where rounding would give
    // 09:30:01, and decoding returns 1772357400.
    const JSONValue v = Wire::from(Dated{dateFromSeconds(1772357400.7), std::nullopt});
    EXPECT_EQ(v.write(), R"({"when":"2026-03-01T09:30:00Z"})");
    EXPECT_EQ(secondsSince1970(Wire::decode<Dated>(v).when), 1772357400);
    // when is required, so its absence throws, while an unknown key is ignored and a missing note
    // reads as nullopt.
    EXPECT_THROW(Wire::decode<Dated>(JSONValue::parse(R"({"note":"x"})")), JSONError);
    EXPECT_EQ(Wire::decode<Dated>(JSONValue::parse(R"({"extra":1,"when":"2026-03-01T09:30:00Z"})")).note, std::nullopt);
}
