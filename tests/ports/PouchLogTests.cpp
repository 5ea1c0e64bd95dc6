// Log lines hold only literals, integers and codes; the sinks.

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>

#include "PouchCore/Ports/PouchLog.h"

namespace morvane {
namespace {

TEST(PouchLogLineTest, PiecesInOrder) {
    struct Case {
        PouchLogLine line;
        const char* text;
    };
    const CoreError decrypt("decrypt-failed", "could not open the value of a secret title");
    const Case cases[] = {
        {"sync started", "sync started"},
        {{"local state not saved: ", codeOf(decrypt)}, "local state not saved: decrypt-failed"},
        {{"sync stopped: ", PouchError::Code::cancelled}, "sync stopped: cancelled"},
        {{"attempt ", 3, " of ", std::size_t{10}, ", delta ", -7}, "attempt 3 of 10, delta -7"},
        {{"max ", UINT64_MAX, " min ", INT64_MIN}, "max 18446744073709551615 min -9223372036854775808"},
        {{"the pouch can't open: ", "keychain", ", attempt ", 2}, "the pouch can't open: keychain, attempt 2"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.line.description(), c.text);
}

TEST(PouchLogLineTest, CodeOfAnyError) {
    const PouchError cancelled(PouchError::Code::cancelled, LocalizedText("secret detail"), "item-1");
    EXPECT_EQ(PouchLogLine({"x ", codeOf(cancelled)}).description(), "x cancelled");
    EXPECT_EQ(PouchLogLine({"x ", codeOf(std::make_exception_ptr(cancelled))}).description(), "x cancelled");
    const CoreError locked("locked", "a message that must not show");
    EXPECT_EQ(PouchLogLine({"x ", codeOf(std::make_exception_ptr(locked))}).description(), "x locked");
    // Any other error is what the engine would report: internal.
    EXPECT_EQ(PouchLogLine({"x ", codeOf(std::runtime_error("/home/user/secret path"))}).description(), "x internal");
    EXPECT_EQ(PouchLogLine({"x ", codeOf(std::exception_ptr())}).description(), "x internal");
}

TEST(PouchLogLineTest, TextThatIsNoSecretGoesInWithItsControlCharactersEscaped) {
    using NotSecret = PouchLogLine::NotSecret;
    struct Case {
        std::string text;
        const char* line;
    };
    const Case cases[] = {
        {"/usr/bin/morvane", "program /usr/bin/morvane."},
        {"/home/a/\xed\x95\x9c/app", "program /home/a/\xed\x95\x9c/app."},
        {"/tmp/a\nclient served: b", "program /tmp/a\\x0aclient served: b."},
        {std::string("/tmp/a\0b\x7f\\c\td", 13), "program /tmp/a\\x00b\\x7f\\x5cc\\x09d."},
        {"", "program ."},
    };
    for (const auto& c : cases) EXPECT_EQ(PouchLogLine({"program ", NotSecret(c.text), "."}).description(), c.line);
    // An escape is written whole or not at all.
    const std::string longText(PouchLogLine::capacity - 2, 'a');
    EXPECT_EQ(PouchLogLine({NotSecret(longText + "\n")}).description(), longText);
}

TEST(PouchLogLineTest, LongLinesAreCut) {
    PouchLogLine line{"0123456789012345678901234567890123456789012345678901234567890123456789", 1, 2, 3, 4, 5,
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789",
                      "0123456789012345678901234567890123456789012345678901234567890123456789"};
    EXPECT_EQ(line.description().size(), PouchLogLine::capacity);
}

TEST(PouchLogTest, CapturingSinkAndFormat) {
    CapturingLog log;
    PouchLogSink sink = log.sink();
    sink("one");
    sink({"two ", 2});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"one", "two 2"}));
    log.clear();
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(PouchLog::formatted({"sync stopped: ", PouchError::Code::offline}), "pouch: sync stopped: offline");
    // Writing to the system log never fails, with or without a log daemon.
    EXPECT_NO_THROW(PouchLog::emit("ports test line"));
}

}  // namespace
}  // namespace morvane
