// The update record's stored bytes and the two memories that keep it:
// the exact written form, a round trip, what loads as the empty record, and
// that a second identical save leaves the engine's bytes (and file) alone.

#include "PouchUI/Core/Update/UpdateMemory.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The text must be one parseIsoDate accepts: the result is dereferenced without a check.
Date at(std::string_view iso) { return *parseIsoDate(iso); }

// Plays the engine's sealed update bytes: counts the writes that change them.
struct FakeSealed {
    // Empty means that nothing is stored, which is not the same as stored bytes of length zero.
    std::optional<Bytes> stored;
    int fileWrites = 0;

    // Both callbacks hold this object's address, so it must outlive the memory and stay where it
    // is. Each call gives a new memory over the same stored bytes, so nothing but those bytes
    // carries over between calls.
    SealedUpdateMemory memory() {
        return SealedUpdateMemory([this] { return stored; },
                                  [this](std::optional<Bytes> b) {
                                      // Equal bytes return before the count goes up, so fileWrites
                                      // counts changes, not saves. Removing a stored record counts
                                      // as a change; removing nothing does not.
                                      if (b == stored) return;
                                      stored = std::move(b);
                                      ++fileWrites;
                                  });
    }
};

TEST(UpdateRecord, WritesTheStoredFormByteForByte) {
    UpdateRecord r;
    r.since = at("2025-03-01T09:30:00Z");
    r.sequences["stable"] = 42;
    EXPECT_EQ(textOf(r.encode()), R"({"sequences":{"stable":42},"since":"2025-03-01T09:30:00Z","v":1})");

    // The sequences are written even when empty, while an unset date leaves out its key
    // altogether.
    EXPECT_EQ(textOf(UpdateRecord{}.encode()), R"({"sequences":{},"v":1})");
}

TEST(UpdateRecord, WritesEveryFieldSortedWithSlashesEscaped) {
    UpdateRecord r;
    // Given with stable first, but written with beta first: the nested keys are sorted like the
    // outer ones.
    r.sequences = {{"stable", 9}, {"beta", 12}};
    r.lastCheck = dateFromSeconds(1740821400.75);  // the fraction is dropped
    r.lastRunVersion = "1.2.0";
    // No notes here, so the written "ready" holds only its version, with no null in place of the
    // notes.
    r.ready = UpdateRecord::Ready{"1.3.0", std::nullopt};
    const UpdateRecord::Notes notes{"https://x.test/en/1.3", "https://x.test/ko/1.3"};
    r.installing = UpdateRecord::Installing{"j-1", "1.3.0", "1.2.0", at("2025-03-02T00:00:01Z"), notes};
    r.announce = UpdateRecord::Announce{"1.2.0", notes};
    EXPECT_EQ(textOf(r.encode()),
              R"({"announce":{"notes":{"en":"https:\/\/x.test\/en\/1.3","ko":"https:\/\/x.test\/ko\/1.3"},)"
              R"("version":"1.2.0"},)"
              R"("installing":{"at":"2025-03-02T00:00:01Z","from":"1.2.0","job":"j-1",)"
              R"("notes":{"en":"https:\/\/x.test\/en\/1.3","ko":"https:\/\/x.test\/ko\/1.3"},"version":"1.3.0"},)"
              R"("lastCheck":"2025-03-01T09:30:00Z","lastRunVersion":"1.2.0","ready":{"version":"1.3.0"},)"
              R"("sequences":{"beta":12,"stable":9},"v":1})");

    // Read back, the record is the same apart from the lost fraction.
    auto back = UpdateRecord::decode(r.encode());
    ASSERT_TRUE(back.has_value());
    // r still holds the .75 of a second that the written form drops, so the record read back can't
    // equal r itself; only lastCheck is adjusted.
    UpdateRecord expected = r;
    expected.lastCheck = at("2025-03-01T09:30:00Z");
    EXPECT_EQ(*back, expected);
    EXPECT_FALSE(back->ready->notes.has_value());
}

// An unknown version number, extra keys and null for an optional field all read. A missing or
// mistyped required field, a date in another form or a half-filled nested object refuses the whole
// document, not just that field.
TEST(UpdateRecord, ReadsLeniencyAndRefusals) {
    struct Case {
        const char* text;
        bool reads;
    };
    // In the row whose date ends in \/, the raw string keeps both characters and JSON reads them
    // as a plain slash. The date then ends in "/" instead of "Z" and is refused.
    const Case cases[] = {
        {R"({"v":7,"sequences":{}})", true},
        {R"({"v":1,"sequences":{"stable":3},"x":[1,2]})", true},
        {R"({"v":1,"sequences":{},"since":null,"ready":null,"announce":null})", true},
        {R"({"v":1,"sequences":{},"since":"2025-03-01T09:30:00\/"})", false},
        {R"({"sequences":{}})", false},
        {R"({"v":1,"sequences":[]})", false},
        {R"({"v":"1","sequences":{}})", false},
        {R"({"v":1,"sequences":{"stable":"3"}})", false},
        {R"({"v":1,"sequences":{},"since":"2025-03-01 09:30:00"})", false},
        {R"({"v":1,"sequences":{},"since":"2025-03-01T09:30:00.5Z"})", false},
        {R"({"v":1,"sequences":{},"ready":{"notes":{"en":"a","ko":"b"}}})", false},
        {R"({"v":1,"sequences":{},"installing":{"job":"j","version":"2","from":"1"}})", false},
        {R"({"v":1,"sequences":{},"announce":{"version":"2","notes":{"en":"a"}}})", false},
        {"not json", false},
        {"[]", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UpdateRecord::decode(bytesOf(c.text)).has_value(), c.reads) << c.text;
    }
    // The number is kept as read, not reset to the 1 that a new record carries.
    EXPECT_EQ(UpdateRecord::decode(bytesOf(R"({"v":7,"sequences":{}})"))->v, 7);
}

TEST(SealedUpdateMemory, LoadsTheEmptyRecordFromNothingOrABadDocumentAndKeepsTheBytes) {
    FakeSealed engine;
    EXPECT_EQ(engine.memory().load(), UpdateRecord{});

    engine.stored = bytesOf(R"({"v":1,"sequences":[]})");
    EXPECT_EQ(engine.memory().load(), UpdateRecord{});
    // Loading only reads: a document it can't use gives the empty record but is neither repaired
    // nor removed.
    EXPECT_EQ(textOf(*engine.stored), R"({"v":1,"sequences":[]})");
    EXPECT_EQ(engine.fileWrites, 0);
}

TEST(SealedUpdateMemory, ASecondIdenticalSaveWritesNothing) {
    FakeSealed engine;
    auto memory = engine.memory();
    UpdateRecord r;
    r.sequences["stable"] = 42;
    // The .4 of a second makes r differ from what a load returns, which is what the repeated saves
    // below rely on.
    r.since = dateFromSeconds(1740821400.4);
    memory.save(r);
    EXPECT_EQ(engine.fileWrites, 1);
    // The fraction was never stored, so the loaded record saves to the same bytes.
    memory.save(memory.load());
    // r still has its fraction and the loaded record has none, yet both encode to the same bytes.
    // The comparison that spares the write is between bytes, not records.
    memory.save(r);
    EXPECT_EQ(engine.fileWrites, 1);
    r.sequences["stable"] = 43;
    memory.save(r);
    EXPECT_EQ(engine.fileWrites, 2);
    EXPECT_EQ(memory.load().sequences.at("stable"), 43);
}

TEST(SealedUpdateMemory, ARecordThatCannotBeWrittenRemovesTheStoredOne) {
    FakeSealed engine;
    auto memory = engine.memory();
    // Something must be stored first, or the check at the end would hold without any removal.
    memory.save(UpdateRecord{});
    UpdateRecord r;
    // 1e15 seconds is about 31.7 million years, far past what a four-digit year can write.
    r.since = dateFromSeconds(1e15);  // beyond the year 9999
    memory.save(r);
    EXPECT_FALSE(engine.stored.has_value());
}

TEST(InMemoryUpdateMemory, CountsSavesAndGivesTheLastRecord) {
    InMemoryUpdateMemory memory;
    for (int i = 1; i <= 3; ++i) {
        // A fresh record each time, so the 3 read back at the end comes from the last save alone.
        UpdateRecord r;
        r.sequences["beta"] = i;
        memory.save(r);
    }
    EXPECT_EQ(memory.saves, 3);
    EXPECT_EQ(memory.load().sequences.at("beta"), 3);
}

}  // namespace
}  // namespace morvane
