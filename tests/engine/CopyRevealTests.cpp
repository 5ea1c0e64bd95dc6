// Copy and reveal: receipts of every variant, what goes on the clipboard,
// the checks before and after the presence prompt (also while a prompt is
// held open and the item changes), the lock mode `always`, and that every
// opened buffer is wiped when the operation ends.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/engine/ItemTestSupport.h"

namespace morvane::enginetest {
namespace {

// Runs copies and reveals against a pouch built by the rig, with the watch listening to the
// buffers that pouch opens. A test adds items, runs an operation to its end on the rig's executor,
// then compares clipboard text, prompts asked, history lines and last-used times with what they
// were before. Since the watch is tied to one pouch, a test that rebuilds the rig has to attach it
// again. The last two tests build a rig of their own, with no watch.
class CopyRevealTest : public ::testing::Test {
protected:
    ItemRig rig;
    SecretWatch watch;

    void SetUp() override { watch.attach(*rig.pouch); }

    // The title is "Service" for every key made here, so tests tell keys apart by the id returned.
    // A name or account left out stays unset on the head, which is what the refusal cases rely on.
    std::string addKey(std::string value, std::optional<std::string> envName = std::nullopt,
                       std::optional<std::string> account = std::nullopt) {
        Draft d = draftOf(ItemKind::key, "Service", value);
        d.head.envName = std::move(envName);
        d.head.account = std::move(account);
        return rig.add(std::move(d)).id;
    }
};

TEST_F(CopyRevealTest, ReceiptsOfEveryVariant) {
    const std::string key = addKey("sk-plain-value", "API_KEY", "me@example.com");
    const std::string codes = rig.add(draftOf(ItemKind::codes, "Codes", "aaa1\nbbb2\nccc3\n")).id;
    // Starts from the current settings so that nothing but the clipboard time changes. The 15 set
    // here is the number each receipt below must carry, which shows that it is read from the
    // settings at copy time.
    rig.run(rig.pouch->setSettings([&] {
        PouchSettings s = rig.pouch->settings();
        s.clipboardSeconds = 15;
        return s;
    }()));

    struct Case {
        std::string id;
        CopyVariant variant;
        std::string clipboard;
        std::optional<std::int64_t> codeNumber;
        bool prompts;
        std::optional<std::string> detail;
    };
    // An account copy is the one case without a prompt. For the codes none is used yet, so the
    // next one is the first line, "aaa1", reported as number 1 because receipts count from one.
    // Copying the same item by value gives the whole text, its last line feed included.
    const Case cases[] = {
        {key, CopyVariant::value, "sk-plain-value", std::nullopt, true, std::nullopt},
        {key, CopyVariant::env, "API_KEY=sk-plain-value", std::nullopt, true, "as an .env line"},
        {key, CopyVariant::account, "me@example.com", std::nullopt, false, std::nullopt},
        {codes, CopyVariant::nextCode, "aaa1", 1, true, "code 1 of 3"},
        {codes, CopyVariant::value, "aaa1\nbbb2\nccc3\n", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(toString(c.variant)) + " " + c.clipboard);
        rig.clock->advance(60);  // past the reuse of an earlier confirmation
        // Both counts are taken afresh for each case, because earlier cases and the adding of the
        // items have already left entries behind. The checks below compare differences, not
        // totals.
        const std::size_t prompts = rig.authenticator->reasons.size();
        const std::size_t lines = rig.st().history.size();
        const CopyReceipt receipt = rig.run(rig.pouch->copy(c.id, c.variant, "copy it"));
        EXPECT_EQ(receipt, CopyReceipt(c.id, c.variant, 15, c.codeNumber));
        EXPECT_EQ(rig.clipboardText(), c.clipboard);
        EXPECT_EQ(rig.authenticator->reasons.size(), prompts + (c.prompts ? 1 : 0));
        // Holds for the account copy too: it counts as a use of the item although it leaves no
        // history line.
        EXPECT_EQ(rig.st().lastUsed.at(c.id), rig.pouch->nowMs());
        if (c.variant == CopyVariant::account) {
            EXPECT_EQ(rig.st().history.size(), lines) << "an account copy writes no history line";
        } else {
            // An assertion that ends the test, since the lines after it read the last history
            // entry and would otherwise judge an older one.
            ASSERT_EQ(rig.st().history.size(), lines + 1);
            const HistoryLine& line = rig.st().history.back();
            EXPECT_EQ(line.what, HistoryLine::What::copied);
            EXPECT_EQ(line.itemId, c.id);
            EXPECT_EQ(line.detail ? std::optional<std::string>(line.detail->en) : std::nullopt, c.detail);
        }
    }
    EXPECT_EQ(watch.unwiped(), 0u) << "every opened value, line and code is wiped";
    // Without this, a watch that saw no buffer at all would also report none unwiped.
    EXPECT_GT(watch.count(), 0u);
}

// Checks when the value of an .env line is put in double quotes and what is escaped inside them.
TEST_F(CopyRevealTest, EnvLineQuoting) {
    struct Case {
        std::string value;
        std::string line;
    };
    // Blanks, line breaks, quotes of all three kinds, a backslash and a hash bring on the quotes;
    // an equals sign or a dollar sign does not. Inside them a line feed or carriage return becomes
    // a backslash and a letter, and a double quote or backslash gains a backslash, so say "hi"
    // turns into "say \"hi\"". A tab is quoted but stays a raw tab.
    const Case cases[] = {
        {"abcXYZ123", "API_KEY=abcXYZ123"},
        {"has space", "API_KEY=\"has space\""},
        {"two\nlines", "API_KEY=\"two\\nlines\""},
        {"cr\rhere", "API_KEY=\"cr\\rhere\""},
        {"say \"hi\"", "API_KEY=\"say \\\"hi\\\"\""},
        {"back\\slash", "API_KEY=\"back\\\\slash\""},
        {"hash#tag", "API_KEY=\"hash#tag\""},
        {"it's", "API_KEY=\"it's\""},
        {"tick`x", "API_KEY=\"tick`x\""},
        {"tab\tx", "API_KEY=\"tab\tx\""},
        {"a=b$c", "API_KEY=a=b$c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const std::string id = addKey(c.value, "API_KEY");
        rig.run(rig.pouch->copy(id, CopyVariant::env, "copy"));
        EXPECT_EQ(rig.clipboardText(), c.line);
    }
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(CopyRevealTest, NextCodeSkipsUsedCodesAndDoesNotMarkThem) {
    std::string value;
    // Each code is followed by an empty line. The total of 10 expected below shows that empty
    // lines are not counted as codes.
    for (int i = 1; i <= 10; ++i) value += "code-" + std::to_string(i) + "\n\n";
    const std::string id = rig.add(draftOf(ItemKind::codes, "Codes", value)).id;
    // Used codes are stored as positions from zero. With 0, 1 and 3 used, the first free position
    // is 2, so the copy yields "code-3" and the receipt says 3.
    rig.st().heads.at(id).codesUsed = std::vector<std::int64_t>{0, 1, 3};
    const CopyReceipt receipt = rig.run(rig.pouch->copy(id, CopyVariant::nextCode, "copy"));
    EXPECT_EQ(receipt.codeNumber, 3);
    EXPECT_EQ(rig.clipboardText(), "code-3");
    EXPECT_EQ(rig.st().history.back().detail, LocalizedText("code 3 of 10", "코드 10개 중 3번째"));
    // Position 2 is still absent: copying a code does not use it up, so another copy would give
    // the same one.
    EXPECT_EQ(rig.head(id).codesUsed, (std::vector<std::int64_t>{0, 1, 3}));

    // A count larger than the lines: refused after the prompt, nothing written.
    rig.st().heads.at(id).codesTotal = 12;
    // By the head, positions 10 and 11 are still free, so the check before the prompt lets the
    // copy through. The opened value has ten codes, all used, and so the refusal comes once the
    // text itself is read.
    rig.st().heads.at(id).codesUsed = std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::size_t prompts = rig.authenticator->reasons.size();
    const std::size_t lines = rig.st().history.size();
    // Moves past the earlier confirmation, so that the copy has to ask again and the extra prompt
    // can be counted.
    rig.clock->advance(60);
    const PouchError e = rig.failure(rig.pouch->copy(id, CopyVariant::nextCode, "copy"));
    EXPECT_EQ(e.code, PouchError::Code::invalid);
    EXPECT_EQ(e.message->en, "Every code in this list is used. Make new codes on the site, then tuck them in.");
    EXPECT_EQ(rig.authenticator->reasons.size(), prompts + 1);
    EXPECT_EQ(rig.st().history.size(), lines);
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(CopyRevealTest, RefusalsBeforeThePrompt) {
    const std::string key = addKey("value-of-key");
    const std::string file = rig.add(draftOf(ItemKind::file, "doc.pdf", "%PDF")).id;
    const std::string allUsed = rig.add(draftOf(ItemKind::codes, "Codes", "a\nb")).id;
    // Both positions of a two-code list, out of order on purpose: what matters is which positions
    // are present, not how they are sorted.
    rig.st().heads.at(allUsed).codesUsed = std::vector<std::int64_t>{1, 0};
    struct Case {
        std::string id;
        CopyVariant variant;
        PouchError::Code code;
        std::string english;
    };
    const Case cases[] = {
        {key, CopyVariant::account, PouchError::Code::invalid, "This password has no account yet. Add one in Morvane."},
        {key, CopyVariant::env, PouchError::Code::invalid,
         "This key has no environment name yet. Add one in Morvane, then copy again."},
        {key, CopyVariant::nextCode, PouchError::Code::invalid, "Only recovery codes have a next code."},
        {allUsed, CopyVariant::nextCode, PouchError::Code::invalid,
         "Every code in this list is used. Make new codes on the site, then tuck them in."},
        {file, CopyVariant::value, PouchError::Code::unsupported,
         "A file can't go on the clipboard. Use Save a Copy… instead."},
        {"nope", CopyVariant::value, PouchError::Code::notFound, "That thing isn't in your pouch any more."},
    };
    // The clock stands still and the authenticator would confirm, so a refusal here can come from
    // nothing but the item's head and the variant asked for. The prompt count is checked once
    // after the loop, which covers all six cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.english);
        const PouchError e = rig.failure(rig.pouch->copy(c.id, c.variant, "copy"));
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.message->en, c.english);
        EXPECT_FALSE(e.itemId);
    }
    EXPECT_TRUE(rig.authenticator->reasons.empty());
    EXPECT_TRUE(rig.st().lastUsed.empty());
    // withValue opens a file's value all the same.
    std::size_t size = 0;
    // The refusal of files belongs to the clipboard, not to opening. The size starts at 0, so a
    // body that was not called would fail the check for the four bytes of "%PDF".
    rig.run(rig.pouch->withValue(file, "save", HistoryLine::What::revealed,
                                 [&](const SecretBytes& v) { size = v.count(); }));
    EXPECT_EQ(size, 4u);
}

TEST_F(CopyRevealTest, AccountCopyNeedsNoKeys) {
    const std::string id = addKey("value", std::nullopt, "me@example.com");
    // Takes away both the names key held in the state and the root key in the keychain. The
    // account must then come from what the head holds in the open, with nothing to unseal and
    // nobody to ask.
    rig.st().names.clear();
    rig.keychain->remove(KeychainItem::root());
    const auto receipt = rig.run(rig.pouch->copy(id, CopyVariant::account, "copy"));
    EXPECT_FALSE(receipt.codeNumber);
    EXPECT_EQ(rig.clipboardText(), "me@example.com");
    EXPECT_TRUE(rig.authenticator->reasons.empty());
}

TEST_F(CopyRevealTest, AFailedPromptChangesNothing) {
    const std::string id = addKey("value-here");
    rig.authenticator->outcome = MemoryAuthenticator::Outcome::cancel;
    // A copy of the whole state, taken after the key was added, so that the comparison covers
    // history and last-used times along with everything else in it.
    const auto before = rig.st();
    const PouchError e = rig.failure(rig.pouch->copy(id, CopyVariant::value, "copy"));
    EXPECT_EQ(e.code, PouchError::Code::cancelled);
    EXPECT_TRUE(rig.st() == before);
    EXPECT_EQ(rig.clipboardText(), "<empty>");
}

TEST_F(CopyRevealTest, ARefusedClipboardWriteIsAFailureWithoutHistory) {
    const std::string id = addKey("value-here", "API_KEY");
    rig.pasteboard->refuseWrites = true;
    for (CopyVariant variant : {CopyVariant::value, CopyVariant::env}) {
        const std::size_t lines = rig.st().history.size();
        const PouchError e = rig.failure(rig.pouch->copy(id, variant, "copy"));
        // Any code but a cancel will do: a cancel would say that the user backed out, when it was
        // the clipboard that refused. History and last use must wait until the write has
        // succeeded.
        EXPECT_NE(e.code, PouchError::Code::cancelled);
        EXPECT_EQ(rig.st().history.size(), lines);
        EXPECT_EQ(rig.st().lastUsed.count(id), 0u);
    }
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(CopyRevealTest, APromptHeldOpenSeesTheItemAsItIsAfterwards) {
    auto held = std::make_shared<HeldAuthenticator>(rig.executor);
    rig.rebuild([&](PouchEnvironment& env) { env.authenticator = held; });
    // The setup attached the watch to the pouch as it was before the rebuild.
    watch.attach(*rig.pouch);
    const std::string gone = addKey("value-one", "API_KEY");
    const std::string renamed = addKey("value-two", "API_KEY");
    const std::string unnamed = addKey("value-three", "API_KEY");

    // Hides the engine's type of the same name within this test, which is why the callback below
    // spells out its namespace.
    struct Outcome {
        std::optional<CopyReceipt> receipt;
        std::optional<PouchError> error;
    };
    const auto start = [&](const std::string& id, CopyVariant variant, Outcome& out) {
        // The callback runs later and writes through the reference, so the outcome passed in must
        // outlive the copy. Taking the value rethrows a failure, which is how the error ends up in
        // the other field.
        spawn(rig.executor, rig.pouch->copy(id, variant, "copy"), [&out](morvane::Outcome<CopyReceipt> o) {
            try {
                out.receipt = o.value();
            } catch (const PouchError& e) {
                out.error = e;
            }
        });
        // Runs the copy as far as it can go, which is up to the open prompt. On return the test
        // can change the item while the copy waits.
        rig.executor.drain();
    };

    // Deleted while the prompt is shown: refused, nothing written.
    Outcome first;
    start(gone, CopyVariant::value, first);
    ASSERT_EQ(held->open(), 1u);
    rig.run(rig.pouch->delete_(gone));
    // Counted after the delete, so that a line written by the delete itself is not put down to the
    // copy.
    const std::size_t lines = rig.st().history.size();
    held->confirm();
    rig.executor.drain();
    ASSERT_TRUE(first.error);
    EXPECT_EQ(first.error->code, PouchError::Code::notFound);
    EXPECT_EQ(rig.st().history.size(), lines);
    EXPECT_EQ(rig.st().lastUsed.count(gone), 0u);

    // Renamed and given another environment name meanwhile: the second
    // lookup decides the line and the history title.
    Outcome second;
    // The prompt confirmed above could otherwise be reused, and the copy would finish before the
    // item is changed.
    rig.clock->advance(60);
    start(renamed, CopyVariant::env, second);
    ItemPatch patch;
    patch.title = "Renamed";
    patch.envName = Patch<std::string>::set("NEW_NAME");
    rig.run(rig.pouch->update(renamed, patch));
    held->confirm();
    rig.executor.drain();
    ASSERT_TRUE(second.receipt);
    EXPECT_EQ(rig.clipboardText(), "NEW_NAME=value-two");
    EXPECT_EQ(rig.st().history.back().itemTitle, "Renamed");

    // Lost its environment name meanwhile: refused, never "=value".
    Outcome third;
    rig.clock->advance(60);
    start(unnamed, CopyVariant::env, third);
    ItemPatch clear;
    clear.envName = Patch<std::string>::clear();
    rig.run(rig.pouch->update(unnamed, clear));
    held->confirm();
    rig.executor.drain();
    ASSERT_TRUE(third.error);
    EXPECT_EQ(third.error->code, PouchError::Code::invalid);
    EXPECT_EQ(third.error->message->en, "This key has no environment name yet. Add one in Morvane, then copy again.");
    // The text of the second copy is still there, so the refused one did not touch the clipboard.
    EXPECT_EQ(rig.clipboardText(), "NEW_NAME=value-two");
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(CopyRevealTest, WithValueWipesTheValueAndRecordsOnlySuccess) {
    const std::string id = addKey("revealed-value");
    SecretBytes seen;
    rig.run(rig.pouch->withValue(id, "show", HistoryLine::What::revealed, [&](const SecretBytes& v) {
        EXPECT_EQ(v.count(), 14u);
        // Keeps the buffer reachable after the body returns. Because it is shared and not
        // duplicated, the zeros found below show that the very bytes handed to the body were
        // wiped.
        seen = v;  // shares the buffer
    }));
    EXPECT_TRUE(seen.withBytes([](auto b) { return std::all_of(b.begin(), b.end(), [](auto c) { return c == 0; }); }));
    EXPECT_EQ(rig.st().history.back().what, HistoryLine::What::revealed);
    const auto used = rig.st().lastUsed.at(id);

    // Without moving the clock, a last-used time wrongly written by the failed call could equal
    // the old one and go unnoticed.
    rig.clock->advance(5);
    const std::size_t lines = rig.st().history.size();
    // A type of the test's own, so the check shows that the body's exception comes out as it was
    // thrown and is not turned into a pouch error.
    struct BodyFailed {};
    EXPECT_THROW(rig.run(rig.pouch->withValue(id, "show", HistoryLine::What::revealed,
                                              [](const SecretBytes&) { throw BodyFailed{}; })),
                 BodyFailed);
    EXPECT_EQ(rig.st().history.size(), lines);
    EXPECT_EQ(rig.st().lastUsed.at(id), used);
    EXPECT_EQ(watch.unwiped(), 0u);
}

TEST_F(CopyRevealTest, LockModeAlwaysAsksEveryTime) {
    const std::string id = addKey("value-here");
    rig.run(rig.pouch->setSettings([&] {
        PouchSettings s = rig.pouch->settings();
        s.lockMode = LockMode::always;
        return s;
    }()));
    rig.run(rig.pouch->copy(id, CopyVariant::value, "copy"));
    // The clock has not moved since the first copy, so a second prompt can only come from the lock
    // mode.
    rig.run(rig.pouch->copy(id, CopyVariant::value, "copy"));
    EXPECT_EQ(rig.authenticator->reasons.size(), 2u);
}

TEST_F(CopyRevealTest, BrokenRecordsAreRefused) {
    const std::string missing = rig.add(draftOfSize(ItemKind::file, "big.bin", 716'797 - 95)).id;
    const std::string tampered = addKey("value-here");
    // Removes one part of the large value and leaves the head and the body record in place. The
    // value is then incomplete rather than damaged, which is reported as a sync failure.
    std::filesystem::remove(rig.folder / "records" / (*rig.head(missing).body + "-c1"));
    {
        auto bytes = *rig.pouch->store().read(*rig.head(tampered).body);
        // One flipped bit leaves the length as it was, so the record can be refused only for what
        // it contains.
        bytes[bytes.size() - 10] ^= 0x01;  // inside the signature
        // The stream is a temporary, closed at the end of this statement, so the changed record is
        // on disk before the copy reads it.
        std::ofstream(rig.folder / "records" / *rig.head(tampered).body, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const auto before = rig.lines().size();
    EXPECT_EQ(rig.failure(rig.pouch->withValue(missing, "r", HistoryLine::What::revealed, [](const SecretBytes&) {}))
                  .code,
              PouchError::Code::syncFailed);
    EXPECT_EQ(rig.lines().size(), before) << "a missing part writes no log line";
    EXPECT_EQ(rig.failure(rig.pouch->copy(tampered, CopyVariant::value, "c")).code, PouchError::Code::internal);
    ASSERT_EQ(rig.lines().size(), before + 1);
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // line begins with that text.
    EXPECT_EQ(rig.lines().back().rfind("a value did not open: ", 0), 0u) << rig.lines().back();
}

TEST(CopyLockedTest, AnOpenedKeyThatDoesNotMatchTheStoredNamesKeyIsRefused) {
    ItemRig rig;
    const std::string id = rig.add(draftOf(ItemKind::key, "Service", "value-here")).id;
    KSystemRandom random;
    // Puts a random key in place of the real names key, so the one reached through the root key no
    // longer agrees with the one in the state.
    rig.st().names.insert_or_assign("1", random.secret(32));
    const PouchError e = rig.failure(rig.pouch->copy(id, CopyVariant::value, "copy"));
    EXPECT_EQ(e.code, PouchError::Code::internal);
    EXPECT_EQ(e.message->en, "Morvane couldn't do that. Nothing changed. Try again, or open Morvane to see why.");
    // Nothing was kept: with the right names key it opens.
    rig.st().names.insert_or_assign("1", rig.ring.names.copy());
    rig.clock->advance(60);
    EXPECT_NO_THROW(rig.run(rig.pouch->copy(id, CopyVariant::value, "copy")));
}

// A pouch with a password stays locked even though the rig has a keychain and a presence prompt:
// the refusal is "locked", not a cancel or an internal error, and no history line is added for it.
TEST(CopyLockedTest, APouchWithAPasswordDoesNotOpenThroughTheRootKey) {
    ItemRig rig(/*password=*/true);
    const std::string id = rig.add(draftOf(ItemKind::key, "Service", "value-here")).id;  // sealing needs no key
    const PouchError e = rig.failure(rig.pouch->copy(id, CopyVariant::value, "copy"));
    EXPECT_EQ(e.code, PouchError::Code::locked);
    EXPECT_EQ(e.message->en, "Morvane is locked. Your password opens it when you copy something.");
    EXPECT_TRUE(rig.st().history.size() == 1u) << "only the tuck-in's line";
}

}  // namespace
}  // namespace morvane::enginetest
