// The cloud error tables: names in send results, the causes the sync engine
// retries by itself, and the PouchError of every cause.

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "PouchCore/Ports/CloudDatabase.h"
#include "PouchCore/Ports/CloudErrors.h"
#include "PouchCore/Ports/CloudTransport.h"

namespace morvane {
namespace {

// A code without a name of its own becomes "ckError" and its number. The second half of the table
// covers gaps between named codes such as 13 and 24, and numbers outside them such as -1 and 1000.
TEST(CloudErrorNameTest, NamedCodesAndTheRestByNumber) {
    const std::pair<int, const char*> cases[] = {
        {1, "internalError"},        {2, "partialFailure"},
        {3, "networkUnavailable"},   {4, "networkFailure"},
        {5, "badContainer"},         {6, "serviceUnavailable"},
        {7, "requestRateLimited"},   {8, "missingEntitlement"},
        {9, "notAuthenticated"},     {10, "permissionFailure"},
        {11, "unknownItem"},         {12, "invalidArguments"},
        {14, "serverRecordChanged"}, {15, "serverRejectedRequest"},
        {20, "operationCancelled"},  {21, "changeTokenExpired"},
        {23, "zoneBusy"},            {25, "quotaExceeded"},
        {26, "zoneNotFound"},        {27, "limitExceeded"},
        {28, "userDeletedZone"},     {36, "accountTemporarilyUnavailable"},
        {0, "ckError0"},             {13, "ckError13"},
        {16, "ckError16"},           {19, "ckError19"},
        {22, "ckError22"},           {24, "ckError24"},
        {29, "ckError29"},           {35, "ckError35"},
        {37, "ckError37"},           {-1, "ckError-1"},
        {1000, "ckError1000"},
    };
    for (const auto& [code, name] : cases) EXPECT_EQ(cloudErrorName(code), name) << code;
}

TEST(CloudErrorRetriesTest, OnlyTheTransientCausesAreRetried) {
    // The loop asks for each code from -1 to 40, so a cause added to the retried ones in that
    // range fails the test until it is listed here. 21, 25, 26 and 28 are not retried.
    const std::set<int> retried{3, 4, 6, 7, 9, 20, 23, 36};
    for (int code = -1; code <= 40; ++code) EXPECT_EQ(cloudErrorRetries(code), retried.count(code) > 0) << code;
}

TEST(CloudPouchErrorTest, EveryCauseMapsToItsCodeAndMessage) {
    using C = PouchError::Code;
    const PouchError offline(C::offline);
    const PouchError syncFailed(C::syncFailed);
    const PouchError full(C::full, cloudFullMessage());
    // Four results cover the table: trouble reaching the service is offline, trouble with the
    // account is not signed in, 25 is full with its own message, and the others are syncFailed. 9
    // and 36 are retried by the engine and still show as not signed in.
    const std::pair<int, PouchError> cases[] = {
        {3, offline},           {4, offline},           {6, offline},           {7, offline},
        {23, offline},          {5, cloudNotSignedIn()}, {8, cloudNotSignedIn()}, {9, cloudNotSignedIn()},
        {10, cloudNotSignedIn()}, {36, cloudNotSignedIn()}, {25, full},          {1, syncFailed},
        {2, syncFailed},        {11, syncFailed},       {14, syncFailed},       {21, syncFailed},
        {26, syncFailed},       {28, syncFailed},       {37, syncFailed},       {0, syncFailed},
    };
    for (const auto& [code, expected] : cases) {
        // The error is mapped once from a caught exception and once from the bare code, and both
        // ways have to agree.
        const PouchError got = cloudPouchError(std::make_exception_ptr(CloudDatabaseError(code, "test")));
        EXPECT_EQ(got, expected) << code;
        EXPECT_EQ(got.itemId, std::nullopt);
        EXPECT_EQ(cloudPouchErrorOfCode(code), expected) << code;
    }
}

TEST(CloudPouchErrorTest, AnythingButACloudErrorIsSyncFailed) {
    const PouchError syncFailed(PouchError::Code::syncFailed);
    // Only a CloudDatabaseError is looked into. Even a PouchError that says offline becomes
    // syncFailed, as does a thrown int. The null pointer needs its own check, because rethrowing
    // it is undefined.
    EXPECT_EQ(cloudPouchError(std::make_exception_ptr(std::runtime_error("disk"))), syncFailed);
    EXPECT_EQ(cloudPouchError(std::make_exception_ptr(PouchError(PouchError::Code::offline))), syncFailed);
    EXPECT_EQ(cloudPouchError(std::make_exception_ptr(42)), syncFailed);
    EXPECT_EQ(cloudPouchError(nullptr), syncFailed);
}

TEST(CloudPouchErrorTest, AFullStorageSaysTheStorageIsFullNotThePouch) {
    // The text has to speak of the storage and must not mention the figure "100 MB"; the Korean
    // text only has to be present.
    const PouchError got = cloudPouchError(std::make_exception_ptr(CloudDatabaseError(25, "disk full")));
    ASSERT_TRUE(got.message);
    EXPECT_NE(got.message->en.find("storage is full"), std::string::npos);
    EXPECT_EQ(got.message->en.find("100 MB"), std::string::npos);
    EXPECT_FALSE(got.message->ko.empty());
}

}  // namespace
}  // namespace morvane
