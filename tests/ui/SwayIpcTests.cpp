// sway's IPC framing and the commands the agent sends: the bytes of a
// message, the placing rules a long session gives, replies taken off a
// stream that arrives in pieces, and the replies that count as success.

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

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

// A place's rule is named by the place, not by a window: however often
// the panel shows, sway is given one rule per place (it takes a rule it
// holds already as that one), and the places themselves are bounded.
TEST(SwayIpc, PlaceRulesAreOnePerPlaceAndBounded) {
    // The pattern is anchored, so (993, 17)'s rule leaves (993, 170) alone.
    EXPECT_EQ(swayipc::placeInstance(993, 17), "morvane-place-993-17");
    EXPECT_EQ(swayipc::placeAtMapCommand(993, 17),
              "for_window [instance=\"^morvane-place-993-17$\"] move absolute position 993 17");
    EXPECT_EQ(swayipc::placeAtMapCommand(-5, 0),
              "for_window [instance=\"^morvane-place--5-0$\"] move absolute position -5 0");

    swayipc::PlaceRules rules;
    std::set<std::string> commands;
    // A long session at two places (a tray that moved once).
    for (int showing = 0; showing < 10'000; ++showing) {
        const int x = showing % 2 ? 953 : 993;
        const auto instance = rules.instanceFor(x, 17);
        ASSERT_TRUE(instance.has_value());
        EXPECT_EQ(*instance, swayipc::placeInstance(x, 17));
        commands.insert(swayipc::placeAtMapCommand(x, 17));
    }
    EXPECT_EQ(commands.size(), 2u);
    EXPECT_EQ(rules.places(), 2u);

    // Past the bound a new place gets no rule; the places held keep theirs.
    for (int x = 0; rules.places() < swayipc::PlaceRules::mostPlaces; ++x) ASSERT_TRUE(rules.instanceFor(x, 400));
    EXPECT_EQ(rules.instanceFor(2000, 400), std::nullopt);
    EXPECT_EQ(rules.instanceFor(993, 17), swayipc::placeInstance(993, 17));
    EXPECT_EQ(rules.instanceFor(0, 400), swayipc::placeInstance(0, 400));
    EXPECT_EQ(rules.places(), swayipc::PlaceRules::mostPlaces);
}

// The window's WM_CLASS keeps the toolkit's class beside the place's name.
TEST(SwayIpc, TheClassOfAWindowStaysBesideThePlacesName) {
    using namespace std::string_literals;
    EXPECT_EQ(swayipc::wmClassValue("morvane-place-1-2", "MorvaneAgent"), "morvane-place-1-2\0MorvaneAgent\0"s);
    const struct {
        std::string value, className;
    } cases[] = {
        {"MorvaneAgent\0MorvaneAgent\0"s, "MorvaneAgent"},
        {"morvane\0Morvane"s, "Morvane"},  // the last zero byte left off
        {"morvane\0\0"s, ""},
        {"morvane"s, ""},
        {""s, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(swayipc::wmClassName(c.value), c.className) << c.value;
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
