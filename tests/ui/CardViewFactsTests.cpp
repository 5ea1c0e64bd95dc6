// The card drawing's decisions: each band's tone and symbol, the kind
// row's icon and the chip's next kind, the bullets for typed text, which
// footer hints fit, how a long .env table is drawn, and key caps in Linux
// words.

#include <gtest/gtest.h>

#include <string>

#include "PouchUI/Core/Card/CardViewFacts.h"

namespace morvane {
namespace {

using namespace CardViewFacts;
using C = Band::Case;

TEST(CardViewFactsTest, EachBandHasItsToneAndSymbol) {
    struct Case {
        C band;
        NoticeTone tone;
        std::string symbol;
    };
    const Case cases[] = {
        {C::duplicate, NoticeTone::info, "square.on.square"},
        {C::rotation, NoticeTone::info, "arrow.triangle.2.circlepath"},
        {C::gettingFull, NoticeTone::needs, "tray.full"},
        {C::roomy, NoticeTone::info, "tray.full"},
        {C::full, NoticeTone::needs, "tray.full"},
        {C::problem, NoticeTone::needs, "exclamationmark.triangle"},
        {C::setup, NoticeTone::needs, "icloud"},
        {C::newKeyFailed, NoticeTone::blocked, "exclamationmark.triangle"},
        {C::locked, NoticeTone::info, "lock"},
        {C::didntSave, NoticeTone::blocked, "exclamationmark.triangle"},
        {C::newKey, NoticeTone::needs, "touchid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.symbol);
        EXPECT_EQ(bandTone(c.band), c.tone);
        EXPECT_EQ(bandSymbol(c.band), c.symbol);
    }
}

TEST(CardViewFactsTest, KindRowIconAndChip) {
    Proposal network;
    network.kind = ItemKind::password;
    network.category = Category::home;
    network.site = "Hearth-5G";
    EXPECT_EQ(kindRowIcon(&network, ItemKind::password), "wifi");
    EXPECT_TRUE(isNetwork(network));
    network.category = Category::accounts;
    EXPECT_EQ(kindRowIcon(&network, ItemKind::password), "ellipsis.rectangle");
    EXPECT_FALSE(isNetwork(network));

    Proposal block;
    block.kind = ItemKind::note;
    block.split.resize(2);
    EXPECT_EQ(kindRowIcon(&block, ItemKind::key), "note.text");

    EXPECT_EQ(kindRowIcon(nullptr, ItemKind::key), "key");
    EXPECT_EQ(kindRowIcon(nullptr, ItemKind::codes), "lifepreserver");
    EXPECT_EQ(kindRowIcon(nullptr, ItemKind::file), "doc");

    EXPECT_EQ(nextKind(ItemKind::key), ItemKind::password);
    EXPECT_EQ(nextKind(ItemKind::password), ItemKind::note);
    EXPECT_EQ(nextKind(ItemKind::note), ItemKind::key);
    EXPECT_EQ(nextKind(ItemKind::file), ItemKind::password);
    EXPECT_EQ(nextKind(ItemKind::codes), ItemKind::password);
}

TEST(CardViewFactsTest, BulletsHintsAndTableBodies) {
    EXPECT_EQ(typingBullets(0), 1);
    EXPECT_EQ(typingBullets(7), 7);
    EXPECT_EQ(typingBullets(30), 24);

    // first 80, next 50, close 50
    EXPECT_EQ(hintsThatFit(80, 50, 50, 204), 3);
    EXPECT_EQ(hintsThatFit(80, 50, 50, 203), 2);
    EXPECT_EQ(hintsThatFit(80, 50, 50, 112), 2);
    EXPECT_EQ(hintsThatFit(80, 50, 50, 111), 1);
    EXPECT_EQ(hintsThatFit(80, 50, 50, 50), 1);
    EXPECT_EQ(hintsThatFit(80, 50, 50, 49), 0);

    EXPECT_EQ(tableBody(3, true), TableBody::stack);
    EXPECT_EQ(tableBody(7, false), TableBody::stack);
    EXPECT_EQ(tableBody(8, true), TableBody::scroll);
    EXPECT_EQ(tableBody(10, false), TableBody::fade);
}

TEST(CardViewFactsTest, KeycapsReadInLinuxWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"\xE2\x8C\x98V", "Ctrl+V"},
        {"\xE2\x8C\x98\xE2\x86\xA9", "Ctrl+Enter"},
        {"\xE2\x86\xA9", "Enter"},
        {"\xE2\x8C\x98\xE2\x8C\xAB", "Ctrl+Backspace"},
        {"\xE2\x87\xA5", "Tab"},
        {"\xE2\x90\xA3", "Space"},
        {"\xE2\x86\x90 \xE2\x86\x92", "\xE2\x86\x90 \xE2\x86\x92"},  // arrows read as they are
        {"\xE2\x87\xA7\xE2\x8C\x98K", "Ctrl+Shift+K"},
        {"\xE2\x8C\xA5\xE2\x8C\x83\xE2\x8C\x98V", "Ctrl+Alt+Super+V"},
        {"esc", "esc"},
        {"", ""},
    };
    for (const auto& [mac, want] : cases) EXPECT_EQ(linuxKeycap(mac), want) << want;
}

}  // namespace
}  // namespace morvane
