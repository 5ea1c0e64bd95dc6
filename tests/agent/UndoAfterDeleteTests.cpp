// Deleting from the list panel and taking it back with the toast's Undo,
// many times over: the panel, the coordinator, the toast and its Undo on
// the real engine, which syncs with another computer through an in-memory
// cloud. Around each undo the delete's own sync round hangs in its fetch or
// cannot send, a round runs before the click or between the click and the
// undo, the other computer edits the item or purges it, and the click comes
// at once, exactly as the toast times out, twice, late under the pointer,
// before, after or while a second delete waits, with the button held down
// as the toast times out, pressed in its fade-out after the time-out, or
// after the pointer came to rest on it as it showed. After every undo the item is back in the
// engine and in the panel with its value readable and its row selected, or a toast says why not;
// and it is never gone unless the other computer purged it.
//
// By default thirty cases meet every pair of those conditions, in three
// tests (by what holds the delete's round);
// MORVANE_UNDO_STRESS_ROUNDS=n runs all 270 combinations n times over, each
// later round in a shuffled order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "PouchUI/Core/Words/Words.h"
#include "tests/engine/SyncTestSupport.h"
#include "tests/ui/SurfacesFixture.h"

namespace morvane {
namespace {

using enginetest::SyncAccount;
using enginetest::SyncMac;

const std::string kValue = "sk_test_4eC39HqLyjWDarjtT1zdp7dc";

// What holds the delete's own sync round.
enum class Hold { none, fetchHangs, sendBlocked };
// What the other computer does after the delete.
enum class Other { none, edits, purges };
// When this computer's pending round runs (or its held fetch is let go).
enum class Round { atTheEnd, beforeTheClick, betweenClickAndUndo };
// How the person clicks Undo.
enum class Click {
    atOnce,
    asTheToastTimesOut,
    twice,
    lateUnderThePointer,
    afterASecondDelete,
    beforeASecondDelete,
    whileASecondDeleteWaits,
    heldDownAsTheToastTimesOut,
    pressedInTheFadeOut,
    restingOnTheToastAsItCame,
};
constexpr int kClicks = 10;

struct Case {
    Hold hold;
    Other other;
    Round round;
    Click click;
};

std::string describe(const Case& c, int seed) {
    static const char* holds[] = {"no hold", "fetch hangs", "send blocked"};
    static const char* others[] = {"other idle", "other edits", "other purges"};
    static const char* rounds[] = {"round at the end", "round before the click", "round between click and undo"};
    static const char* clicks[] = {"click at once", "click as the toast times out", "click twice",
                                   "click late under the pointer", "click after a second delete",
                                   "click before a second delete", "click while a second delete waits",
                                   "held down as the toast times out", "pressed in the fade-out",
                                   "resting on the toast as it came"};
    return std::string(holds[static_cast<int>(c.hold)]) + ", " + others[static_cast<int>(c.other)] + ", " +
           rounds[static_cast<int>(c.round)] + ", " + clicks[static_cast<int>(c.click)] + " (seed " +
           std::to_string(seed) + ")";
}

std::vector<Case> everyCase() {
    std::vector<Case> out;
    for (int h = 0; h < 3; ++h)
        for (int o = 0; o < 3; ++o)
            for (int r = 0; r < 3; ++r)
                for (int k = 0; k < kClicks; ++k)
                    out.push_back({static_cast<Hold>(h), static_cast<Other>(o), static_cast<Round>(r),
                                   static_cast<Click>(k)});
    return out;
}

// Thirty cases in which every value of each of the four meets every
// value of each other one, ten for each hold (all 270 run only when asked:
// each case costs the engine's state written many times over).
std::vector<Case> everyPair() {
    std::vector<Case> out;
    for (int k = 0; k < kClicks; ++k)
        for (int j = 0; j < 3; ++j)
            out.push_back({static_cast<Hold>(j), static_cast<Other>((j + k) % 3), static_cast<Round>((j + 2 * k) % 3),
                           static_cast<Click>(k)});
    return out;
}

bool live(SyncMac& mac, const std::string& id) {
    const auto items = mac.pouch->items();
    return std::any_of(items.begin(), items.end(), [&](const ItemHead& h) { return h.id == id; });
}

// Two computers of one account; the agent's surfaces over the first one's
// engine, on its main queue and scheduler, with recording windows.
class UndoRig {
public:
    UndoRig() : account(2), a(account[0]), b(account[1]) {
        account.formPouch();
        ui = std::make_unique<testing::SurfacesFixture>(a.executor, *a.scheduler);
        ui->preferred = {"en-US"};
        ui->start(a.pouch);
        ui->surfaces->panel().open();
    }
    ~UndoRig() {
        letGo();
        ui.reset();
    }
    UndoRig(const UndoRig&) = delete;
    UndoRig& operator=(const UndoRig&) = delete;

    ItemHead add(const std::string& title) {
        const ItemHead head = a.add(title, kValue);
        settle();
        account.syncAll();
        return head;
    }
    // Deletes the item as a person does in the panel: its More button, then
    // Delete in its actions.
    void deleteFromPanel(const std::string& id) {
        const PanelHooks hooks = ui->surfaces->panel().makeHooks();
        hooks.more(id);
        hooks.action(PanelAction::remove);
    }
    void clickUndo() {
        ASSERT_TRUE(ui->toast().onUndo) << "no toast with an Undo";
        ui->toast().onUndo();
    }
    // Runs what waits on the main queue and the rounds the engine scheduled.
    void settle() {
        for (int k = 0; k < 4; ++k) {
            a.executor.drain();
            a.scheduler->advance(0);
        }
        a.executor.drain();
    }
    // Lets a held fetch and a blocked send go.
    void letGo() {
        a.cloud->setSendBlocked(false);
        if (a.cloud->fetchHangs() || a.cloud->heldFetches() > 0) a.cloud->releaseFetch();
    }
    // Whether a toast said an undo failed, with a reason, since the
    // notices counted `since` contents.
    bool undoFailedShown(std::size_t since) {
        const std::vector<NoticeContent>& shown = ui->toast().shownContents;
        const std::string failed = Words(Language::en).t(WordKey::toastUndoFailed);
        for (std::size_t k = since; k < shown.size(); ++k)
            if (const auto* toast = std::get_if<ToastContent>(&shown[k]); toast && toast->title == failed) {
                EXPECT_FALSE(toast->body.empty()) << "no reason given";
                return true;
            }
        return false;
    }

    SyncAccount account;
    SyncMac& a;
    SyncMac& b;
    std::unique_ptr<testing::SurfacesFixture> ui;
};

void runCase(UndoRig& rig, const Case& c, ItemHead& item, ItemHead& other, int seed) {
    SCOPED_TRACE(describe(c, seed));
    SyncMac& a = rig.a;
    SyncMac& b = rig.b;
    const std::string id = item.id;

    if (c.hold == Hold::fetchHangs) a.cloud->setFetchHangs(true);
    if (c.hold == Hold::sendBlocked) a.cloud->setSendBlocked(true);
    rig.ui->toast().pointerRests = c.click == Click::restingOnTheToastAsItCame;
    rig.deleteFromPanel(id);
    a.executor.drain();
    rig.ui->toast().pointerRests = false;
    ASSERT_FALSE(live(a, id)) << "the delete did not run";
    ASSERT_EQ(rig.ui->surfaces->panelModel().head(id), nullptr) << "the panel still lists the deleted item";
    // The delete's own round starts and stops where the hold keeps it.
    if (c.hold != Hold::none) a.scheduler->advance(0);

    // The other computer acts on its own copy, without fetching first.
    bool purged = false;
    if (c.other == Other::edits) {
        ItemPatch patch;
        patch.pinned = seed % 2 == 0;
        b.run(b.pouch->update(id, patch));
        b.sync();
    } else if (c.other == Other::purges) {
        b.run(b.pouch->purge(id));
        b.sync();
        purged = true;
    }

    const auto round = [&] {
        rig.letGo();
        rig.settle();
    };
    if (c.round == Round::beforeTheClick) round();

    const std::size_t toastsBefore = rig.ui->toast().shownContents.size();
    const bool secondDelete = c.click == Click::afterASecondDelete || c.click == Click::beforeASecondDelete ||
                              c.click == Click::whileASecondDeleteWaits;
    switch (c.click) {
        case Click::atOnce: rig.clickUndo(); break;
        case Click::asTheToastTimesOut:
            a.executor.advance(NoticeTimes::toast);
            ASSERT_FALSE(rig.ui->toast().shown) << "the toast did not time out";
            rig.clickUndo();  // in its fade-out
            break;
        case Click::twice:
            rig.clickUndo();
            rig.clickUndo();
            break;
        case Click::lateUnderThePointer:
            rig.ui->surfaces->toast().notice().hoverChanged(true);
            a.executor.advance(30);
            a.clock->advance(30);
            ASSERT_TRUE(rig.ui->toast().shown) << "the pointer did not hold the toast";
            rig.clickUndo();
            break;
        case Click::afterASecondDelete:
            // The second item's toast replaces the first's; its Undo takes
            // the second delete back, and the first item waits in Recently
            // Deleted.
            rig.deleteFromPanel(other.id);
            a.executor.drain();
            rig.clickUndo();
            break;
        case Click::beforeASecondDelete:
            rig.clickUndo();
            rig.deleteFromPanel(other.id);
            break;
        case Click::heldDownAsTheToastTimesOut:
            // The press comes just before the time-out; the release, and
            // with it the click, after it.
            a.executor.advance(NoticeTimes::toast - 0.05);
            rig.ui->toast().onPress(true);
            a.executor.advance(NoticeTimes::toast);
            ASSERT_TRUE(rig.ui->toast().shown) << "the toast timed out under the held button";
            rig.ui->toast().onPress(false);
            rig.clickUndo();
            break;
        case Click::pressedInTheFadeOut:
            rig.ui->toast().holdFades = true;
            a.executor.advance(NoticeTimes::toast);
            ASSERT_FALSE(rig.ui->toast().shown) << "the toast did not time out";
            rig.ui->toast().onPress(true);
            rig.ui->toast().finishFades();
            rig.ui->toast().holdFades = false;
            ASSERT_TRUE(rig.ui->toast().shown) << "the press in the fade-out did not keep the toast";
            rig.ui->toast().onPress(false);
            rig.clickUndo();
            break;
        case Click::restingOnTheToastAsItCame:
            a.executor.advance(30);
            a.clock->advance(30);
            ASSERT_TRUE(rig.ui->toast().shown) << "the resting pointer did not hold the toast";
            rig.clickUndo();
            break;
        case Click::whileASecondDeleteWaits:
            // The second delete waits on the main queue: the click is the
            // first toast's.
            rig.deleteFromPanel(other.id);
            rig.clickUndo();
            break;
    }
    if (c.round == Round::betweenClickAndUndo) {
        rig.letGo();
        a.scheduler->advance(0);  // the round runs while the undo waits on the main queue
    }
    a.executor.drain();

    // Right after the undo: back in the engine and the panel with its value,
    // or the person is told why not.
    const std::string undone = c.click == Click::afterASecondDelete ? other.id : id;
    if (live(a, undone)) {
        EXPECT_NE(rig.ui->surfaces->panelModel().head(undone), nullptr) << "back in the engine, not in the panel";
        EXPECT_EQ(a.valueOf(undone), kValue);
        EXPECT_FALSE(rig.undoFailedShown(toastsBefore)) << "the undo worked but a toast says it did not";
        // The open panel selects the row that came back, so Return acts on
        // it (unless a later delete has moved the selection since).
        if (c.click != Click::beforeASecondDelete && c.click != Click::whileASecondDeleteWaits) {
            EXPECT_TRUE(rig.ui->surfaces->panel().visible());
            EXPECT_EQ(rig.ui->surfaces->panelModel().selection(), std::optional<PanelRow>(PanelRow::item(undone)))
                << "the item came back unselected";
        }
    } else {
        EXPECT_TRUE(purged) << "the undo did not bring the item back";
        EXPECT_TRUE(rig.undoFailedShown(toastsBefore)) << "the item did not come back and nobody said so";
    }
    if (c.click == Click::afterASecondDelete) {
        EXPECT_TRUE(purged || a.pouch->isRecentlyDeleted(id)) << "the first item left Recently Deleted";
        if (a.pouch->isRecentlyDeleted(id)) a.run(a.pouch->restore(id));  // as the window app does
    }
    if (c.click == Click::beforeASecondDelete || c.click == Click::whileASecondDeleteWaits) {
        // The second delete's toast took Undo over; it brings that one back.
        // (When the first undo failed after it, the failure's toast took its
        // place: the second item waits in Recently Deleted.)
        EXPECT_FALSE(live(a, other.id));
        if (rig.ui->surfaces->toast().content()->undo) {
            rig.clickUndo();
            a.executor.drain();
        } else {
            EXPECT_TRUE(a.pouch->isRecentlyDeleted(other.id));
            a.run(a.pouch->restore(other.id));
        }
        EXPECT_TRUE(live(a, other.id));
        EXPECT_NE(rig.ui->surfaces->panelModel().head(other.id), nullptr);
    }

    // Every round runs out, both computers sync: nothing the person kept
    // is lost on either.
    rig.letGo();
    rig.settle();
    rig.account.syncAll(2);
    rig.settle();
    for (SyncMac* mac : {&a, &b}) {
        EXPECT_EQ(live(*mac, id), !purged) << "after the rounds";
        if (secondDelete) {
            EXPECT_TRUE(live(*mac, other.id)) << "the second item after the rounds";
        }
    }
    EXPECT_EQ(rig.ui->surfaces->panelModel().head(id) != nullptr, !purged);

    // The toasts time out; a purged item is tucked in again for the next case.
    a.executor.advance(NoticeTimes::toast + NoticeTimes::afterLeave);
    rig.ui->surfaces->toast().notice().hoverChanged(false);
    a.executor.advance(NoticeTimes::afterLeave);
    if (purged) {
        // A day passes, so the guard against mass deletions no longer counts
        // this purge, and the item is tucked in again.
        a.clock->advance(86'401);
        b.clock->advance(86'401);
        item = rig.add("Stripe test secret key");
    }
}

// Runs the cases with the given hold on one pair of computers.
void runCases(Hold hold) {
    const char* env = std::getenv("MORVANE_UNDO_STRESS_ROUNDS");
    const int rounds = env ? std::max(1, std::atoi(env)) : 1;
    std::vector<Case> cases = env ? everyCase() : everyPair();
    std::erase_if(cases, [hold](const Case& c) { return c.hold != hold; });
    UndoRig rig;
    ItemHead item = rig.add("Stripe test secret key");
    ItemHead other = rig.add("Deploy token");
    for (int r = 0; r < rounds; ++r) {
        if (r > 0) std::shuffle(cases.begin(), cases.end(), std::mt19937(static_cast<unsigned>(r)));
        for (std::size_t k = 0; k < cases.size(); ++k) {
            runCase(rig, cases[k], item, other, r * 1000 + static_cast<int>(k));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(UndoAfterDelete, TheItemComesBackOrTheToastSaysWhyNotWhileTheDeletesRoundRunsFreely) { runCases(Hold::none); }
TEST(UndoAfterDelete, TheItemComesBackOrTheToastSaysWhyNotWhileTheDeletesFetchHangs) { runCases(Hold::fetchHangs); }
TEST(UndoAfterDelete, TheItemComesBackOrTheToastSaysWhyNotWhileTheDeleteCannotBeSent) { runCases(Hold::sendBlocked); }

}  // namespace
}  // namespace morvane
