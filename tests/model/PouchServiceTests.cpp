/*
 * Tests the PouchService interface through its default methods, along with the PouchChange set,
 * the JSON form of CopyReceipt and the PouchObservers list. FakePouch overrides what a service
 * must provide and records the calls, so a test can see which defaults forward to it and which
 * refuse. Its copy, withValue and delete_ suspend on a ManualExecutor, and runUntilDone drives
 * that executor until the task ends. The fixture must therefore connect fake and executor before
 * such a task runs.
 */
#include "model/PouchService.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace morvane;

// Each change is one bit: items 1, state 2, settings 4, history 8, locked 16. So items, state and
// history give 1 + 2 + 8 = 11.
TEST(PouchChange, SetOperations) {
    const PouchChange three{PouchChange::items, PouchChange::state, PouchChange::history};
    EXPECT_EQ(three.rawValue(), 11);
    EXPECT_EQ(PouchChange().rawValue(), 0);
    EXPECT_TRUE(PouchChange().isEmpty());
    EXPECT_TRUE(three.contains(PouchChange()));
    EXPECT_TRUE(PouchChange().contains(PouchChange()));
    EXPECT_TRUE(three.contains(PouchChange{PouchChange::items, PouchChange::history}));
    // contains() asks for all the given bits, not just one: items is in the set, but locked isn't,
    // so the answer is false.
    EXPECT_FALSE(three.contains(PouchChange{PouchChange::items, PouchChange::locked}));
    EXPECT_TRUE(PouchChange::state.isSubset(three));
    EXPECT_TRUE(three.isSuperset(PouchChange::state));
    EXPECT_EQ((three & PouchChange{PouchChange::state, PouchChange::locked}), PouchChange::state);
    // 11 ^ (2 + 16) drops the shared state bit and keeps the rest: 1 + 8 + 16 = 25.
    EXPECT_EQ((three ^ PouchChange{PouchChange::state, PouchChange::locked}).rawValue(), 1 + 8 + 16);
    PouchChange c = three;
    c.remove(PouchChange::items);
    c.insert(PouchChange::settings);
    // 11 without items is 10, and adding settings makes 14.
    EXPECT_EQ(c.rawValue(), 2 + 4 + 8);
    EXPECT_EQ(PouchChange::locked.rawValue(), 16);
}

// codeNumber appears in the JSON only when the receipt has one, and a null is read as absent. The
// other three members are required, and numbers must be whole: neither "1" nor 1.5 is accepted.
TEST(CopyReceipt, JSONForms) {
    const CopyReceipt plain("id-1", CopyVariant::env, 30);
    EXPECT_EQ(plain.toJSON().write(), R"({"clearsInSeconds":30,"itemId":"id-1","variant":"env"})");
    const CopyReceipt code("id-2", CopyVariant::nextCode, 45, 3);
    EXPECT_EQ(code.toJSON().write(), R"({"clearsInSeconds":45,"codeNumber":3,"itemId":"id-2","variant":"nextCode"})");
    for (const auto& c : {plain, code}) {
        EXPECT_EQ(CopyReceipt::fromJSON(JSONValue::parse(c.toJSON().write())), c);
    }
    EXPECT_EQ(CopyReceipt::fromJSON(
                  JSONValue::parse(R"({"clearsInSeconds":1,"codeNumber":null,"itemId":"x","variant":"value"})")),
              CopyReceipt("x", CopyVariant::value, 1));
    for (const char* bad : {R"({"itemId":"x","variant":"value"})", R"({"clearsInSeconds":1,"itemId":"x","variant":"Value"})",
                            R"({"clearsInSeconds":"1","itemId":"x","variant":"value"})",
                            R"({"clearsInSeconds":1,"codeNumber":1.5,"itemId":"x","variant":"value"})",
                            R"({"clearsInSeconds":1,"variant":"value"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(CopyReceipt::fromJSON(JSONValue::parse(bad)), JSONError);
    }
}

namespace {

// Provides only what a service must; the rest comes from the defaults.
class FakePouch final : public PouchService {
public:
    // Filled before delete_ suspends or fails, so it also holds the id whose deletion failed.
    std::vector<std::string> deleteCalls;
    std::string failDeleteOf;
    // Holds the byte count of each key as text, not the key itself.
    std::vector<std::string> recoveryKeysSeen;
    std::vector<std::string> removedDevices;
    PouchSurface seenSurface = PouchSurface::agent;
    // Must be set before a task from copy, withValue or delete_ runs, because those dereference
    // it. Not owned.
    ManualExecutor* executor = nullptr;
    PouchObservers observers;

    PouchState state() override { return {}; }
    std::vector<ItemHead> items() override { return {}; }
    std::vector<ItemHead> deleted() override { return {}; }
    PouchSettings settings() override { return {}; }
    // The returned token controls the observation: it ends when the last shared_ptr to the token
    // goes away.
    std::shared_ptr<PouchObservation> observe(std::function<void(PouchChange)> handler) override {
        return observers.add(std::move(handler));
    }
    Task<std::optional<ItemHead>> duplicate(SecretBytes) override { co_return std::nullopt; }
    Task<HeadAndUndo> tuckIn(Draft) override { co_return HeadAndUndo{}; }
    Task<HeadsAndUndo> tuckIn(std::vector<Draft>) override { co_return HeadsAndUndo{}; }
    Task<CopyReceipt> copy(std::string id, CopyVariant variant, std::string) override {
        // Waits for the executor like a real prompt, then reads the surface.
        co_await YieldTo{*executor};
        // Read only after the suspension, so a surface that was lost when the coroutine resumed
        // would show here.
        seenSurface = currentSurface();
        co_return CopyReceipt(std::move(id), variant, 30);
    }
    // Lends the value to body for the length of the call. It is wiped on both ways out, so body
    // must copy whatever it wants to keep.
    Task<void> withValue(std::string id, std::string, HistoryLine::What,
                         std::function<void(const SecretBytes&)> body) override {
        // Thrown inside the coroutine before the value exists, so there is nothing to wipe on this
        // path.
        if (id == "missing") throw PouchError(PouchError::Code::notFound);
        SecretBytes value(std::string_view("s3cret"));
        co_await YieldTo{*executor};
        try {
            body(value);
        } catch (...) {
            // Wipe first, then rethrow the same exception, so the caller sees the body's own error
            // and not a replacement.
            value.wipe();
            throw;
        }
        value.wipe();
    }
    Task<HeadAndUndo> update(std::string, ItemPatch) override { co_return HeadAndUndo{}; }
    Task<ItemHead> replaceValue(std::string, SecretBytes) override { co_return ItemHead{}; }
    Task<ItemHead> markCodeUsed(std::string) override { co_return ItemHead{}; }
    Task<UndoToken> delete_(std::string id) override {
        deleteCalls.push_back(id);
        co_await YieldTo{*executor};
        // The error names the id, which lets a test see which deletion of a batch failed.
        if (id == failDeleteOf) throw PouchError(PouchError::Code::notFound, std::nullopt, id);
        co_return "undo-" + id;
    }
    Task<void> restore(std::string) override { co_return; }
    Task<void> purge(std::string) override { co_return; }
    Task<void> emptyRecentlyDeleted() override { co_return; }
    Task<void> undo(UndoToken) override { co_return; }
    void lock() override {}
    Task<void> unlock(std::string) override { co_return; }
    Task<void> setSettings(PouchSettings) override { co_return; }
    std::vector<HistoryLine> history(std::int64_t) override { return {}; }
    std::vector<DeviceInfo> devices() override { return {}; }
    using PouchService::removeDevice;
    // In C++ an override hides the base class overloads of the same name. The using-declaration
    // keeps the overload with a password callable on FakePouch itself; openWithRecoveryKey below
    // needs the same.
    Task<void> removeDevice(std::string deviceId) override {
        removedDevices.push_back(deviceId);
        co_return;
    }
    Task<std::vector<TidySuggestion>> tidyUp() override { co_return std::vector<TidySuggestion>{}; }
    void noteUsed(const std::string&) override {}
    using PouchService::openWithRecoveryKey;
    Task<void> openWithRecoveryKey(SecretBytes key) override {
        recoveryKeysSeen.push_back(std::to_string(key.count()));
        co_return;
    }
};

// Calls go through service, the base reference, so they resolve against the interface and reach
// either a default or the fake's override.
class PouchServiceDefaults : public ::testing::Test {
protected:
    PouchServiceDefaults() { fake.executor = &ex; }

    // Runs the task to its end and returns the PouchError it threw. Other exception types aren't
    // caught and fail the test by escaping.
    template <class T>
    PouchError errorOf(Task<T> task) {
        try {
            runUntilDone(ex, std::move(task));
        } catch (const PouchError& e) {
            return e;
        }
        // ADD_FAILURE marks the test as failed but doesn't leave the function, so a value must
        // still be returned.
        ADD_FAILURE() << "no PouchError";
        return PouchError(PouchError::Code::internal);
    }

    // Declared before fake, so it is destroyed after it and the fake's pointer stays valid for the
    // fake's whole life.
    ManualExecutor ex;
    FakePouch fake;
    PouchService& service = fake;
};

}  // namespace

TEST_F(PouchServiceDefaults, DeleteManyEmptyListIsNotFoundWithoutDeleting) {
    // The error carries no item id, since no item was involved.
    EXPECT_EQ(errorOf(service.deleteMany({})), PouchError(PouchError::Code::notFound));
    EXPECT_TRUE(fake.deleteCalls.empty());
}

// The ids are deleted one after another. When "b" fails, "a" is already deleted and isn't put
// back, "c" is never tried, and the error of "b" comes out unchanged.
TEST_F(PouchServiceDefaults, DeleteManyStopsAtTheFirstFailure) {
    fake.failDeleteOf = "b";
    EXPECT_EQ(errorOf(service.deleteMany({"a", "b", "c"})),
              PouchError(PouchError::Code::notFound, std::nullopt, std::string("b")));
    EXPECT_EQ(fake.deleteCalls, (std::vector<std::string>{"a", "b"}));
}

// With one id, the caller gets the token that delete_ returned. With three, it must not get
// "undo-d" or another single token, as that would stand for one of the three deletions only.
TEST_F(PouchServiceDefaults, DeleteManyOffersNoSingleDeleteTokenForABatch) {
    EXPECT_EQ(runUntilDone(ex, service.deleteMany({"a"})), "undo-a");
    EXPECT_EQ(runUntilDone(ex, service.deleteMany({"b", "c", "d"})), "");
    EXPECT_EQ(fake.deleteCalls, (std::vector<std::string>{"a", "b", "c", "d"}));
}

// A service that overrides none of these answers with the bare unsupported code, and the caller
// has to supply the wording.
TEST_F(PouchServiceDefaults, RefusalsAreUnsupportedWithoutMessage) {
    const PouchError unsupported(PouchError::Code::unsupported);
    SecretBytes key(std::string_view("key words"));
    EXPECT_EQ(errorOf(service.createPouch()), unsupported);
    EXPECT_EQ(errorOf(service.openWithPassword(key)), unsupported);
    EXPECT_EQ(errorOf(service.setPassword(key)), unsupported);
    EXPECT_EQ(errorOf(service.removePassword(key)), unsupported);
    EXPECT_EQ(errorOf(service.makeRecoveryKey(std::nullopt)), unsupported);
    EXPECT_EQ(errorOf(service.restorePreviousValue("x")), unsupported);
    EXPECT_EQ(errorOf(service.restorePrevious("x")), unsupported);
    // Replacing the root is refused even though the fake opens with a key.
    EXPECT_EQ(errorOf(service.openWithRecoveryKey(key, true)), unsupported);
    // The refusal comes before any forwarding, so the fake's override never saw the key.
    EXPECT_TRUE(fake.recoveryKeysSeen.empty());
    runUntilDone(ex, service.openWithRecoveryKey(key, false));
    // With false, the call goes on to the override taking only the key; "key words" is 9 bytes
    // long.
    EXPECT_EQ(fake.recoveryKeysSeen, (std::vector<std::string>{"9"}));
}

// The default removeDevice drops the password and forwards the id, whether or not a password was
// given. A service that needs the password must override this overload.
TEST_F(PouchServiceDefaults, ForwardsAndDoesNothingDefaults) {
    runUntilDone(ex, service.removeDevice("mac-1", SecretBytes(std::string_view("pw"))));
    runUntilDone(ex, service.removeDevice("mac-2", std::nullopt));
    EXPECT_EQ(fake.removedDevices, (std::vector<std::string>{"mac-1", "mac-2"}));
    // These defaults only have to finish without throwing.
    runUntilDone(ex, service.resolvePausedPurges(true));
    runUntilDone(ex, service.syncNow());
    service.syncIfStale();
    service.handle(SystemEvent::sessionEnded);
    EXPECT_FALSE(service.suggestedPassword());
    EXPECT_FALSE(service.previousValueDate("x"));
    for (const char* pw : {"", "short", "correct horse battery staple 42!"}) {
        SecretBytes p{std::string_view(pw)};
        // The failure message gives the length and not the password.
        EXPECT_EQ(service.passwordStrength(p), PasswordStrength::estimate(p)) << "length " << p.count();
    }
}

TEST_F(PouchServiceDefaults, SurfaceReachesTheImplementationAcrossAwaits) {
    // copy suspends on the executor before it reads the surface, so withSurface has to restore its
    // value when the task resumes, not just set it at the start.
    EXPECT_EQ(runUntilDone(ex, withSurface(PouchSurface::window, service.copy("id", CopyVariant::value, "r"))).itemId,
              "id");
    EXPECT_EQ(fake.seenSurface, PouchSurface::window);
    // The fake still holds window from the first run. Seeing agent now shows that the surface
    // didn't leak out of withSurface.
    runUntilDone(ex, service.copy("id", CopyVariant::value, "r"));
    EXPECT_EQ(fake.seenSurface, PouchSurface::agent);
}

// withValue takes a body that returns nothing; withValueResult adds a result on top of it. Length
// 6 is the size of the fake's value "s3cret". A body returning void works too, with or without the
// history kind.
TEST_F(PouchServiceDefaults, WithValueResultReturnsTheBodysResult) {
    const auto length = runUntilDone(
        ex, service.withValueResult("id", "reason", [](const SecretBytes& v) { return v.count(); }));
    EXPECT_EQ(length, 6u);
    bool ran = false;
    runUntilDone(ex, service.withValueResult("id", "reason", HistoryLine::What::copied,
                                             [&ran](const SecretBytes&) { ran = true; }));
    EXPECT_TRUE(ran);
    // The body's exception passes through the fake's wipe and rethrow and arrives with its type
    // intact. The explicit int is needed because a lambda that only throws would be deduced as
    // void.
    EXPECT_THROW(runUntilDone(ex, service.withValueResult("id", "reason",
                                                          [](const SecretBytes&) -> int { throw std::logic_error("body"); })),
                 std::logic_error);
    EXPECT_EQ(errorOf(service.withValueResult("missing", "reason", [](const SecretBytes&) { return 1; })),
              PouchError(PouchError::Code::notFound));
}

TEST(PouchObservers, TokenLifetimeEndsTheObservation) {
    PouchObservers observers;
    std::vector<std::int64_t> a, b;
    auto tokenA = observers.add([&a](PouchChange c) { a.push_back(c.rawValue()); });
    // Declared before add() so that the handler can capture it by reference and release its own
    // token.
    std::shared_ptr<PouchObservation> tokenB;
    tokenB = observers.add([&b, &tokenB](PouchChange c) {
        b.push_back(c.rawValue());
        tokenB.reset();  // drops itself while being notified
    });
    observers.notify(PouchChange::items);
    observers.notify(PouchChange::state);
    // A handler dropping itself in the middle of a notification must not cost the others their
    // call: a gets both changes, b only the first.
    EXPECT_EQ(a, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(b, (std::vector<std::int64_t>{1}));
    tokenA.reset();
    observers.notify(PouchChange::locked);
    EXPECT_EQ(a.size(), 2u);
    // Both tokens are gone, so the list is empty and the last notification reached no one.
    EXPECT_EQ(observers.count(), 0u);
    // A token that outlives the list is harmless.
    std::shared_ptr<PouchObservation> late;
    {
        PouchObservers shortLived;
        late = shortLived.add([](PouchChange) {});
    }
    // The list is already destroyed here, so releasing the token must not reach into it.
    late.reset();
}
