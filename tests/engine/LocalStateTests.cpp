/*
 * Pins down how the engine's local state is kept on disk: its JSON text, the sealed file around
 * that text, and the save that pairs the file with a counter in the keychain. A state is encoded
 * to JSON and encrypted with AES-256-GCM under a header of magic, counter and nonce; opening
 * reverses this, and the counter is bound into the authentication. The helpers supply a state with
 * its optional fields set and hand-built files, so that decoding errors can be told apart from
 * decryption errors. A save must write the file first and the keychain counter second. The last
 * test kills child processes in the middle of saves and checks the file they leave.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "PouchCore/Crypto/KAesGcm.h"
#include "PouchCore/Crypto/KRandom.h"
#include "PouchCore/Engine/LocalState.h"
#include "PouchCore/Engine/LocalStore.h"
#include "PouchCore/Ports/KeychainItem.h"
#include "PouchCore/Ports/MemoryKeychain.h"
#include "StoreTestSupport.h"
#include "model/JSONValue.h"

namespace morvane {
namespace {

using storetest::bytesOf;
using storetest::coreErrorOf;
using storetest::readWhole;
using storetest::TempFolder;

// Repeats one byte 32 times, the length AES-256-GCM requires. Different fills give different keys,
// so 0x43 can stand for another Mac's key beside 0x42.
SecretBytes keyOf(std::uint8_t fill) {
    const std::vector<std::uint8_t> k(32, fill);
    return SecretBytes(std::span<const std::uint8_t>(k));
}

// The encoded state comes as secret bytes, which are copied to a plain string inside the callback
// so that tests can compare the text and its length.
std::string jsonTextOf(const LocalState& s) {
    return s.encodeJSON().withBytes([](auto b) { return std::string(b.begin(), b.end()); });
}

// A state with every field and optional field in use.
LocalState fullState() {
    // The values are fixed, so two calls give the same state. JSONTextForm looks for some of them
    // literally, such as the marks, names, site and history time, and must change along with them.
    LocalState s = LocalState::fresh("7f0c2a64-5b1e-4a7d-9c3e-2f8b6d4e1a90");
    s.pouchId = "pouch-1";
    s.keyring = bytesOf("keyring record");
    s.keyringInner = bytesOf(R"({"inner":true})");
    s.names["1"] = keyOf(0x11);
    // These five bytes encode to "+//+Lys=", the text JSONTextForm expects. They also show that a
    // names entry need not be 32 bytes long to be read back.
    s.names["2"] = SecretBytes(std::string_view("\xfb\xff\xfe/+"));  // base64 with "+" and "/"
    s.valuesPublic["1"] = std::vector<std::uint8_t>(65, 4);
    HeadDoc h;
    h.id = "item1";
    h.body = "b-abcdefghijklmnopqrstuvwxyz";
    h.parts = 1;
    h.title = "Title";
    h.addedBy = s.deviceId;
    h.site = "https://example.com/a";
    s.heads["item1"] = h;
    s.bases["item1"] = h;
    s.headRecords["item1"] = "i-abcdefghijklmnopqrstuvwxyz";
    s.marks["i-abcdefghijklmnopqrstuvwxyz"] = RecordMark{3, "001700000000000-0001-node"};
    s.baseMarks["i-abcdefghijklmnopqrstuvwxyz"] = RecordMark{2, "001699999999999-0000-node"};
    s.authors["i-abcdefghijklmnopqrstuvwxyz"] = s.deviceId;
    s.outboxSaves = {"i-abcdefghijklmnopqrstuvwxyz", "d-keyring"};
    s.outboxDeletes = {"b-old"};
    s.systemFields["d-keyring"] = bytesOf("archived");
    s.devices[s.deviceId] = DeviceDoc{1, s.deviceId, "Studio", std::nullopt, 10, 20};
    s.deviceRev = 4;
    s.keyringRev = 5;
    s.settings.clipboardSeconds = 60;
    s.settings.language = Language::ko;
    HistoryLine line;
    line.id = "abcdefghijklmnopqrstuvwxyz";
    // 978,307,200 is the number of seconds from 1970 to the start of 2001. The JSON counts from
    // 2001, so this time is written there as 1000.5.
    line.at = dateFromSeconds(978'307'200.0 + 1000.5);
    line.mac = "Studio";
    line.what = HistoryLine::What::copied;
    line.itemId = "item1";
    line.itemTitle = "Title";
    line.detail = LocalizedText("en", "ko");
    HistoryLine later = line;
    later.id = "bcdefghijklmnopqrstuvwxyza";
    // Unlike the .5 above, .457 has no exact binary form, so this is the line that would show a
    // rounding error when the time is moved to the 2001 epoch and back.
    later.at = dateFromSeconds(1'765'000'123'457 / 1000.0);  // a time of today, in whole milliseconds
    // Without its optional members this second line covers the absent case, while the first covers
    // the present one.
    later.itemId.reset();
    later.itemTitle.reset();
    later.detail.reset();
    s.history = {line, later};
    s.lastUsed["item1"] = 1'700'000'000'000;
    s.cloudState = bytesOf("cloud");
    s.signKeys[s.deviceId] = std::vector<std::uint8_t>(65, 4);
    s.candidate = bytesOf("candidate");
    s.removed = true;
    s.fetchedOnce = true;
    s.pausedPurges = {"item2"};
    s.lastSync = 1'700'000'000'001;
    s.hlc = "001700000000000-0001-node";
    s.updateRecord = bytesOf("update");
    s.resealTo = 2;
    s.deletedSeen = std::map<std::string, std::int64_t>{{"item1", 1}};
    s.prevSeen = std::map<std::string, std::int64_t>{{"b-x", 2}};
    // Set but empty, which differs from the unset optional of a fresh state, whose text has no
    // such member at all.
    s.purgesSeen = std::map<std::string, std::int64_t>{};
    s.refusedKeyring = "other";
    s.refusedKeyringAt = 3;
    s.accountHash = "hash";
    s.pausedBy = std::map<std::string, std::string>{{"item2", "other-mac"}};
    return s;
}

// A state file built by hand from a JSON text, as the layout says.
std::vector<std::uint8_t> fileFromJSON(const std::string& json, const SecretBytes& key, std::uint64_t counter) {
    // The JSON is sealed correctly whatever it says, so a file made here passes decryption and a
    // refusal must come from decoding. The fixed nonce is acceptable only because these files are
    // test data.
    const std::vector<std::uint8_t> nonce(12, 9);
    // The counter enters the authenticated data as decimal text, while the header below holds it
    // as eight raw bytes. The two must agree or the file does not open.
    const std::string aad = "morvane/pouch/local-state/v1|" + std::to_string(counter);
    const auto sealed = aesGcmSeal(key, nonce, bytesOf(json), bytesOf(aad));
    std::vector<std::uint8_t> out = bytesOf("MPS1");
    // Highest byte first: the shift goes from 56 bits down to 0 and the cast keeps the low eight
    // bits, so counter 1 becomes seven zero bytes and then 1.
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(counter >> (8 * i)));
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
}

// Checks the file twice: by slicing it at fixed offsets and decrypting it directly, then through
// openLocalState. A layout change made in both sealing and opening would still fail the first
// check.
TEST(LocalState, SealsAndOpensEveryField) {
    const LocalState s = fullState();
    KSystemRandom random;
    const SecretBytes key = keyOf(0x42);
    const auto file = sealLocalState(s, key, 7, random);
    // The file is 40 bytes longer than this text: 4 of magic, 8 of counter, 12 of nonce and 16 of
    // tag. The size is asserted first because the slices below rely on it.
    const std::string json = jsonTextOf(s);
    // Layout: magic, counter, nonce, ciphertext of the JSON, tag.
    ASSERT_EQ(file.size(), 40 + json.size());
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "MPS1");
    EXPECT_EQ(std::vector<std::uint8_t>(file.begin() + 4, file.begin() + 12), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 7}));
    // The nonce is bytes 12 to 23, and everything from byte 24 on is ciphertext followed by the
    // tag. The authenticated data ends in 7 because the state was sealed with counter 7.
    const SecretBytes plain = aesGcmOpen(key, std::span(file).subspan(12, 12), std::span(file).subspan(24),
                                         bytesOf("morvane/pouch/local-state/v1|7"), "test");
    EXPECT_EQ(plain.withBytes([](auto b) { return std::string(b.begin(), b.end()); }), json);

    const OpenedLocalState opened = openLocalState(file, key);
    EXPECT_EQ(opened.counter, 7u);
    EXPECT_TRUE(opened.state == s);
    EXPECT_TRUE(opened.state.names.at("2").equalBytes(s.names.at("2")));
    EXPECT_EQ(opened.state.history.at(0).at, s.history.at(0).at);
    EXPECT_EQ(opened.state.history.at(1).at, s.history.at(1).at) << "dates read back exactly";

    // A fresh nonce each time: two seals differ and both open.
    const auto again = sealLocalState(s, key, 7, random);
    // State, key and counter are the same in both seals, so only the nonce can make them differ.
    // Repeating a nonce under one key would break the protection GCM gives.
    EXPECT_NE(again, file);
    EXPECT_TRUE(openLocalState(again, key).state == s);
}

// Compares exact text, so renaming, adding or reordering a member shows up here. Members are
// sorted by name, and optionals that are unset are left out instead of being written as null.
TEST(LocalState, JSONTextForm) {
    const LocalState fresh = LocalState::fresh("dev");
    const std::string expected =
        R"({"authors":{},"baseMarks":{},"bases":{},"deviceId":"dev","deviceRev":0,"devices":{},"fetchedOnce":false,)"
        R"("headRecords":{},"heads":{},"history":[],"keyringRev":0,"lastUsed":{},"marks":{},"names":{},)"
        R"("outboxDeletes":[],"outboxSaves":[],"pausedPurges":[],"removed":false,"settings":)" +
        PouchSettings::defaults().toJSON().write() +
        R"(,"signKeys":{},"systemFields":{},"v":1,"valuesPublic":{}})";
    EXPECT_EQ(jsonTextOf(fresh), expected);
    EXPECT_TRUE(LocalState::decodeJSON(bytesOf(expected)) == fresh);

    const std::string full = jsonTextOf(fullState());
    // The names keys in base64, in key order, between "marks" and "outboxDeletes".
    EXPECT_NE(full.find(R"("marks":{"i-abcdefghijklmnopqrstuvwxyz":{"hlc":"001700000000000-0001-node","rev":3}},)"
                        R"("names":{"1":"ERERERERERERERERERERERERERERERERERERERERERE=","2":"+//+Lys="},"outboxDeletes")"),
              std::string::npos)
        << "names or marks not where they sort";
    // History dates: seconds since 2001 as a number; other times in milliseconds.
    EXPECT_NE(full.find(R"("at":1000.5,)"), std::string::npos);
    EXPECT_NE(full.find(R"("lastUsed":{"item1":1700000000000})"), std::string::npos);
    EXPECT_NE(full.find(R"("site":"https://example.com/a")"), std::string::npos) << "slashes are not escaped";
    // The whole text is one parseable, sorted object.
    const JSONValue parsed = JSONValue::parse(full);
    // Parsing and writing again must reproduce each character. DecodingIsStrict depends on this
    // form when it edits one member of the parsed state and writes it back.
    EXPECT_EQ(parsed.write(), full);
}

// Each malformed case changes one thing in a state that otherwise decodes, or replaces the whole
// text, so a refusal can be traced to that single change.
TEST(LocalState, DecodingIsStrict) {
    const SecretBytes key = keyOf(0x42);
    const JSONValue base = JSONValue::parse(jsonTextOf(fullState()));
    // Works on a copy of the base, so changes do not build up from one case to the next.
    auto with = [&](const std::string& k, JSONValue v) {
        JSONValue j = base;
        j.set(k, std::move(v));
        return j.write();
    };
    auto without = [&](const std::string& k) {
        JSONValue j = base;
        j.asObject().erase(k);
        return j.write();
    };
    const std::vector<std::pair<const char*, std::string>> malformed = {
        {"v is 2", with("v", 2)},
        {"no marks", without("marks")},
        {"no names", without("names")},
        {"no settings", without("settings")},
        {"names is null", with("names", nullptr)},
        {"names holds a number", with("names", JSONValue::parse(R"({"1":5})"))},
        {"names holds bad base64", with("names", JSONValue::parse(R"({"1":"abc"})"))},
        {"names is a list", with("names", JSONValue::parse(R"(["AAAA"])"))},
        {"mark without hlc", with("marks", JSONValue::parse(R"({"x":{"rev":3}})"))},
        {"removed as a number", with("removed", 0)},
        {"history date as text", with("history", JSONValue::parse(
                                                      R"([{"id":"a","at":"2001-01-01T00:00:00Z","mac":"m","what":"added"}])"))},
        {"unknown history kind", with("history", JSONValue::parse(R"([{"id":"a","at":1,"mac":"m","what":"sang"}])"))},
        {"keyring not base64", with("keyring", "%%%")},
        {"not JSON", "{\"v\":1"},
        {"not an object", "[]"},
    };
    // The seal is valid in each case, so the expected error is the one for malformed content, not
    // the one for failed decryption. The init-capture gives the lambda a reference to the
    // structured binding.
    for (const auto& [name, json] : malformed)
        EXPECT_EQ(coreErrorOf([&, &json = json] { (void)openLocalState(fileFromJSON(json, key, 1), key); }),
                  CoreError("bad-state", "the local state is malformed"))
            << name;

    // Optional members may be missing or null; unknown members are ignored.
    JSONValue trimmed = base;
    // These members are set in the full state, so erasing them really tests absence; cloudState
    // next to them tests an explicit null.
    for (const char* k : {"pouchId", "hlc", "pausedBy", "keyring", "deletedSeen", "lastSync"}) trimmed.asObject().erase(k);
    trimmed.set("cloudState", nullptr);
    trimmed.set("laterField", JSONValue::parse(R"({"x":1})"));
    const LocalState s = openLocalState(fileFromJSON(trimmed.write(), key, 1), key).state;
    EXPECT_FALSE(s.pouchId);
    EXPECT_FALSE(s.hlc);
    EXPECT_FALSE(s.pausedBy);
    EXPECT_FALSE(s.keyring);
    EXPECT_FALSE(s.cloudState);
    EXPECT_EQ(s.deviceId, fullState().deviceId);

    // Another writer's escapes ("\/" and "\u0041") in a names key still read.
    std::string escaped = with("names", JSONValue::parse(R"({"1":"AAAA"})"));
    // The escapes are put into the finished text because the writer leaves slashes unescaped. The
    // 10 is the length of "1":"AAAA" with its quotes, and the new value reads as A//A, the bytes
    // 03 FF C0. If the member were not found, replace would throw.
    escaped.replace(escaped.find(R"("1":"AAAA")"), 10, R"("1":"\u0041\/\/A")");
    const LocalState e = openLocalState(fileFromJSON(escaped, key, 1), key).state;
    const std::vector<std::uint8_t> expectedKey = *base64Decode("A//A");
    EXPECT_TRUE(e.names.at("1").equalBytes(SecretBytes(std::span<const std::uint8_t>(expectedKey))));
}

// Two kinds of refusal are kept apart: a file whose length or magic is wrong is not readable,
// while one with the right shape but a failing authentication could not be opened.
TEST(LocalState, RefusesFilesThatDoNotOpen) {
    const SecretBytes key = keyOf(0x42);
    KSystemRandom random;
    const auto file = sealLocalState(fullState(), key, 7, random);

    const CoreError notReadable("bad-state", "the local state is not readable");
    const CoreError notOpened("decrypt-failed", "could not open the local state");
    // Forty bytes are just the header and room for a tag, with no ciphertext, so even this length
    // is refused before decryption is reported as failed.
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(std::vector<std::uint8_t>(file.begin(), file.begin() + 40), key); }),
              notReadable);
    auto otherMagic = file;
    otherMagic[3] = '2';
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(otherMagic, key); }), notReadable);
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState({}, key); }), notReadable);

    auto counter8 = file;
    // Byte 11 is the lowest byte of the counter, so the header now claims 8 instead of 7. The
    // authenticated data built from it no longer matches the seal, which keeps an old file from
    // being relabelled with a newer counter.
    counter8[11] = 8;
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(counter8, key); }), notOpened);
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(file, keyOf(0x43)); }), notOpened) << "another Mac's key";
    // On opening, a key of the wrong length gives the same error as a wrong key; on sealing,
    // further down, it is reported as bad input.
    EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(file, SecretBytes(std::string_view("short"))); }), notOpened);
    // One flipped bit in each protected region: byte 12 starts the nonce, byte 30 lies in the
    // ciphertext, and the last byte belongs to the tag.
    for (std::size_t at : {std::size_t{12}, std::size_t{30}, file.size() - 1}) {
        auto flipped = file;
        flipped[at] ^= 1;
        EXPECT_EQ(coreErrorOf([&] { (void)openLocalState(flipped, key); }), notOpened) << at;
    }

    EXPECT_EQ(coreErrorOf([&] { (void)sealLocalState(fullState(), SecretBytes(std::string_view("short")), 1, random); }),
              CoreError("bad-input", "AES-256-GCM needs a 32-byte key"));
    // This source has no bytes to give, so no nonce can be drawn, and sealing must throw instead
    // of going on without one.
    KStreamRandom empty({});
    EXPECT_EQ(coreErrorOf([&] { (void)sealLocalState(fullState(), key, 1, empty); }).code(), "bad-input");
}

// Both members are required and a revision given as text is not converted. Read directly, a bad
// mark throws JSONError; inside a state file, openLocalState turns that into its malformed-state
// error.
TEST(LocalState, RecordMarks) {
    const RecordMark m{3, "001700000000000-0001-node"};
    EXPECT_EQ(m.toJSON().write(), R"({"hlc":"001700000000000-0001-node","rev":3})");
    EXPECT_EQ(RecordMark::fromJSON(m.toJSON()), m);
    EXPECT_THROW(RecordMark::fromJSON(JSONValue::parse(R"({"rev":3})")), JSONError);
    EXPECT_THROW(RecordMark::fromJSON(JSONValue::parse(R"({"rev":"3","hlc":"x"})")), JSONError);
}

// foldedCounter shifts the value left by eight bits for each byte it takes in, so inputs shorter
// than eight bytes work too: 1, 0, 0 gives 65536, and no bytes give 0.
TEST(LocalState, Counters) {
    EXPECT_EQ(bigEndianBytes(0x0102030405060708ull), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(bigEndianBytes(0), std::vector<std::uint8_t>(8, 0));
    EXPECT_EQ(foldedCounter(bigEndianBytes(UINT64_MAX)), UINT64_MAX);
    EXPECT_EQ(foldedCounter(std::vector<std::uint8_t>{1, 0, 0}), 65536u);
    EXPECT_EQ(foldedCounter(std::vector<std::uint8_t>{}), 0u);
    // Nine bytes: the first shifts out.
    EXPECT_EQ(foldedCounter(std::vector<std::uint8_t>{0xFF, 0, 0, 0, 0, 0, 0, 0, 5}), 5u);
    // The largest unsigned value must be printed in full; formatted as a signed number it would
    // read -1 and change the authenticated data.
    EXPECT_EQ(storetest::textOf(localStateAAD(18446744073709551615ull)),
              "morvane/pouch/local-state/v1|18446744073709551615");
    EXPECT_EQ(storetest::textOf(localStateAAD(0)), "morvane/pouch/local-state/v1|0");
}

// Makes each half of a save fail in turn to prove the order. Were the keychain written first, a
// failure in between could leave counter 2 beside a file that still holds 1.
TEST(LocalState, SaveWritesTheFileThenTheKeychainCounter) {
    TempFolder tmp;
    LocalStore store(tmp.path() / "Pouch");
    MemoryKeychain keychain(std::make_shared<MemorySyncedKeychain>());
    KSystemRandom random;
    const SecretBytes key = keyOf(0x42);
    // A keychain without a counter yet reads as 0, so the first save can use 1.
    EXPECT_EQ(readStateCounter(keychain), 0u);

    LocalState s = fullState();
    writeStateFile(store, keychain, s, key, 1, random);
    EXPECT_EQ(readStateCounter(keychain), 1u);
    EXPECT_EQ(storetest::textOf(keychain.read(KeychainItem::stateCounter())->withBytes(
                  [](auto b) { return std::vector<std::uint8_t>(b.begin(), b.end()); })),
              storetest::textOf(bigEndianBytes(1)));
    EXPECT_EQ(openLocalState(readWhole(store.stateFile()), key).counter, 1u);

    // The keychain fails after the file is in place: the file is newer than
    // the keychain counter, never older.
    s.pouchId = "second";
    // Only the second half of the save fails here: the caller gets an error, yet the file already
    // holds counter 2 and the new state while the keychain stays at 1.
    keychain.unavailable = true;
    EXPECT_EQ(coreErrorOf([&] { writeStateFile(store, keychain, s, key, 2, random); }).code(), "locked");
    keychain.unavailable = false;
    const auto opened = openLocalState(readWhole(store.stateFile()), key);
    EXPECT_EQ(opened.counter, 2u);
    EXPECT_EQ(opened.state.pouchId, "second");
    EXPECT_EQ(readStateCounter(keychain), 1u);

    // The file cannot be written: the keychain counter is not advanced.
    std::filesystem::remove(store.stateFile());
    // A directory with something in it now sits at the file's path, so the new file cannot take
    // its place. The regular file had to be removed first for the directory to be created there.
    std::filesystem::create_directories(store.stateFile() / "blocker");
    EXPECT_EQ(coreErrorOf([&] { writeStateFile(store, keychain, s, key, 3, random); }).code(), "disk");
    EXPECT_EQ(readStateCounter(keychain), 1u);
}

// Repeated durable saves in a child process killed at random moments: the
// state file left behind always opens, and is the last save the child
// reported complete or the one after it, whole, never a mixture.
TEST(LocalState, StateFileSurvivesKilledSaves) {
    // The parent only inspects the folder while no child is alive, and each child continues from
    // the counter found on disk after the previous kill.
    TempFolder tmp;
    const auto dir = tmp.path() / "Pouch";
    const SecretBytes key = keyOf(0x42);
    LocalState s = fullState();
    for (int i = 0; i < 300; ++i) {  // a state of some size, so kills land inside writes
        HistoryLine line = s.history.front();
        line.id = "line" + std::to_string(i);
        s.history.push_back(line);
    }
    {
        // Leaves a complete save with counter 1 before the first fork, and closes the parent's
        // store so that no child inherits it open.
        LocalStore store(dir);
        MemoryKeychain keychain(std::make_shared<MemorySyncedKeychain>());
        KSystemRandom random;
        s.pouchId = "p1";
        writeStateFile(store, keychain, s, key, 1, random);
    }

    // The fixed seed repeats the delays, but where a kill lands still depends on scheduling, so a
    // failure may not recur at the same round.
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> delayUs(0, 30'000);
    std::uint64_t last = 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    int rounds = 0;
    // The time limit lets a slow disk end the test early, and the check after the loop still
    // demands at least 10 rounds.
    for (; rounds < 40 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        int pipeFds[2];
        ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Saves without end, reporting each completed counter.
            ::close(pipeFds[0]);
            try {
                LocalStore store(dir);
                MemoryKeychain keychain(std::make_shared<MemorySyncedKeychain>());
                KSystemRandom random;
                LocalState mine = s;
                // The pouch id is derived from the counter, so a file mixing the content of one
                // save with the counter of another can be recognised.
                for (std::uint64_t counter = last + 1;; ++counter) {
                    mine.pouchId = "p" + std::to_string(counter);
                    store.write("d-keyring", bytesOf(*mine.pouchId));
                    writeStateFile(store, keychain, mine, key, counter, random);
                    // The report goes out only after writeStateFile has returned. Eight bytes are
                    // well below the size up to which a pipe write is atomic, so the parent does
                    // not see half a counter.
                    if (::write(pipeFds[1], &counter, sizeof counter) != sizeof counter) break;
                }
            } catch (...) {
            }
            ::_exit(3);
        }
        ::close(pipeFds[1]);
        // Kill at a random moment after the first save of this round.
        std::uint64_t confirmed = 0;
        // Waits until one save is complete, so there is a confirmed counter to compare with. The
        // parent has closed its writing end by now; a child that dies early therefore gives end of
        // file here, not an endless wait.
        ASSERT_EQ(::read(pipeFds[0], &confirmed, sizeof confirmed), static_cast<ssize_t>(sizeof confirmed));
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(rng)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself, status " << status;
        // Reports still in the pipe count as well, or the upper bound below would be too low. With
        // the child reaped no writer is left, so the loop ends at end of file.
        for (std::uint64_t more = 0; ::read(pipeFds[0], &more, sizeof more) == static_cast<ssize_t>(sizeof more);)
            confirmed = more;
        ::close(pipeFds[0]);

        const auto file = readWhole(dir / "state.sealed");
        const OpenedLocalState opened = openLocalState(file, key);  // throws on a torn file
        // If 12 was the last report, the file may hold 12, or 13 when the kill fell after the new
        // file was in place but before its report was sent.
        EXPECT_GE(opened.counter, confirmed) << "a save reported complete is gone";
        EXPECT_LE(opened.counter, confirmed + 1) << "a save that never ran is there";
        EXPECT_EQ(opened.state.pouchId, "p" + std::to_string(opened.counter)) << "state and counter disagree";
        EXPECT_EQ(opened.state.history.size(), s.history.size());
        // Taken from the file, not from the last report: if 12 was reported and 13 is on disk, the
        // next child starts at 14 and does not use 13 a second time.
        last = opened.counter;
    }
    EXPECT_GE(rounds, 10);
    // Killed writes may leave hidden temporary files; they are never records.
    LocalStore store(dir);
    // The children also rewrote this record before each state save, so kills could land in that
    // write too. The list must show the record alone, without the state file or leftovers.
    EXPECT_EQ(store.list(), std::vector<std::string>{"d-keyring"});
    RecordProperty("rounds", rounds);
    RecordProperty("lastCounter", static_cast<int>(last));
}

}  // namespace
}  // namespace morvane
