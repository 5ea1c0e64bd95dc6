// sway's IPC framing and the one command the agent sends: the bytes of a
// message, replies taken off a stream that arrives in pieces, and the
// replies that count as success.

#include <gtest/gtest.h>

#include <cstring>

#include "PouchUI/Core/Desktop/SwayIpc.h"

namespace morvane {
namespace {

std::string frame(std::string_view payload, std::uint32_t type = swayipc::runCommand) {
    return swayipc::message(type, payload);
}

TEST(SwayIpc, AMessageIsTheMagicTheLengthTheTypeAndThePayload) {
    const std::string command = swayipc::moveWindowCommand(4194310, 993, 17);
    EXPECT_EQ(command, "[id=4194310] move absolute position 993 17");
    EXPECT_EQ(swayipc::moveWindowCommand(7, -5, 0), "[id=7] move absolute position -5 0");
    EXPECT_EQ(swayipc::placeAtMapCommand(4194310, 993, 17, 3),
              "for_window [id=4194310] \"move absolute position 993 17, nop 3\"");
    const std::string m = frame(command);
    ASSERT_EQ(m.size(), 14 + command.size());
    EXPECT_EQ(m.substr(0, 6), "i3-ipc");
    std::uint32_t length = 0, type = 99;
    std::memcpy(&length, m.data() + 6, 4);
    std::memcpy(&type, m.data() + 10, 4);
    EXPECT_EQ(length, command.size());
    EXPECT_EQ(type, 0u);
    EXPECT_EQ(m.substr(14), command);
}

TEST(SwayIpc, RepliesAreTakenWholeFromAStreamThatComesInPieces) {
    const std::string first = R"([ { "success": true } ])";
    const std::string second = R"([ { "success": false, "error": "No matching node." } ])";
    const std::string stream = frame(first) + frame(second) + frame("").substr(0, 9);
    std::string buffer;
    std::vector<std::string> taken;
    bool broken = false;
    // One byte at a time: a reply is taken only once all of it is there.
    for (const char c : stream) {
        buffer += c;
        while (auto reply = swayipc::takeReply(buffer, broken)) taken.push_back(*reply);
    }
    EXPECT_FALSE(broken);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0], first);
    EXPECT_EQ(taken[1], second);
    EXPECT_EQ(buffer.size(), 9u) << "the start of a third waits";

    // What is not sway's framing empties the buffer and says so.
    for (const std::string& bad : {std::string("i3-ipX"), std::string("HTTP/1.1 200"),
                                  std::string("i3-ipc\xff\xff\xff\x7f\0\0\0\0", 14)}) {
        std::string b = bad;
        bool wrong = false;
        EXPECT_FALSE(swayipc::takeReply(b, wrong).has_value());
        EXPECT_TRUE(wrong);
        EXPECT_TRUE(b.empty());
    }
}

TEST(SwayIpc, OnlyEveryCommandSucceedingCountsAsSuccess) {
    struct Case {
        const char* reply;
        bool success;
    };
    const Case cases[] = {
        {R"([ { "success": true } ])", true},
        {R"([{"success":true},{"success":true}])", true},
        {R"([ { "success": false, "error": "No matching node." } ])", false},
        {R"([{"success":true},{"success":false}])", false},
        {R"([])", false},
        {R"({ "success": true })", false},
        {R"([ { "success": "true" } ])", false},
        {R"([ 1 ])", false},
        {"not json", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(swayipc::commandSucceeded(c.reply), c.success) << c.reply;
}

}  // namespace
}  // namespace morvane
