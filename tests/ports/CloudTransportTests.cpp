// The cloud port's value types.

#include <gtest/gtest.h>

#include "PouchCore/Ports/CloudTransport.h"

namespace morvane {
namespace {

// Checks the plain value types of the cloud port with no transport running: enum names, record
// equality, the empty send result and the sign-in error. Each test builds its own values and
// shares none, so their order doesn't matter. The name test goes from each case to its text and
// back, then tries near misses, such as a trailing space, which must give no value rather than a
// default.
TEST(CloudAccountTest, ReadsOnlyExactCaseNames) {
    for (const auto account : allCases<CloudAccount>()) {
        EXPECT_EQ(fromString<CloudAccount>(toString(account)), account);
    }
    EXPECT_EQ(fromString<CloudAccount>("available"), CloudAccount::available);
    EXPECT_EQ(toString(CloudAccount::temporarilyUnavailable), "temporarilyUnavailable");
    for (const char* text : {"Available", "", "available ", "no_account", "noaccount"}) {
        EXPECT_EQ(fromString<CloudAccount>(text), std::nullopt) << text;
    }
}

TEST(CloudRecordTest, EqualityCoversEveryFieldAndTellsAbsentFromEmptySystemFields) {
    const CloudRecord base{"r1", "Item", {1, 2, 3}, 1, std::nullopt};
    EXPECT_EQ(base, base);

    CloudRecord emptyFields = base;
    // An optional that holds zero bytes is still engaged, so it must not compare equal to the
    // nullopt in base.
    emptyFields.systemFields = CloudBytes{};
    EXPECT_NE(base, emptyFields);

    CloudRecord withFields = base;
    withFields.systemFields = CloudBytes{9};
    CloudRecord sameFields = withFields;
    EXPECT_EQ(withFields, sameFields);
    sameFields.systemFields = CloudBytes{8};
    EXPECT_NE(withFields, sameFields);

    // Edits a fresh copy of base, so each comparison below differs from it in one field and a
    // failure shows which field equality ignores.
    auto changed = [&](auto edit) {
        CloudRecord r = base;
        edit(r);
        return r;
    };
    EXPECT_NE(base, changed([](CloudRecord& r) { r.recordName = "r2"; }));
    EXPECT_NE(base, changed([](CloudRecord& r) { r.recordType = "Device"; }));
    EXPECT_NE(base, changed([](CloudRecord& r) { r.payload.push_back(4); }));
    EXPECT_NE(base, changed([](CloudRecord& r) { r.v = 2; }));
}

TEST(CloudSendResultTest, StartsWithFourEmptyLists) {
    const CloudSendResult result;
    EXPECT_TRUE(result.saved.empty());
    EXPECT_TRUE(result.conflicts.empty());
    EXPECT_TRUE(result.failed.empty());
    EXPECT_TRUE(result.deleted.empty());
    EXPECT_TRUE(result.isEmpty());

    CloudSendResult one;
    one.deleted.push_back("x");
    EXPECT_FALSE(one.isEmpty());
}

TEST(CloudTransportTest, SignInErrorCarriesTheMessageAndNoItem) {
    const PouchError e = cloudNotSignedIn();
    EXPECT_EQ(e.code, PouchError::Code::noICloud);
    ASSERT_TRUE(e.message);
    EXPECT_EQ(e.message->en, "Set up cloud storage to sync. Your pouch works on this computer meanwhile.");
    EXPECT_EQ(e.message->ko, "동기화하려면 클라우드 저장소를 설정하십시오. 그동안에도 이 컴퓨터에서는 파우치를 쓸 수 있습니다.");
    EXPECT_FALSE(e.itemId);
}

}  // namespace
}  // namespace morvane
