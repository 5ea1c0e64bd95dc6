/*
 * Pins down how PouchError is named, written as JSON, compared and hashed, and how pouchErrorFrom
 * turns other exceptions into one. The mapping tests throw a real exception inside thrown(), pass
 * the resulting exception_ptr to pouchErrorFrom, and compare the answer as a whole, so code,
 * message and item id all count. Message texts are compared exactly in English and Korean, so a
 * change of wording must be made here too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "model/CoreError.h"
#include "model/PouchError.h"
#include "tests/model/RecordTestSupport.h"

using namespace morvane;
using Code = PouchError::Code;
using morvane::testing::expectJSON;
using morvane::testing::expectRefused;
using morvane::testing::readText;

TEST(PouchError, CodesAreTheirCaseNames) {
    const char* names[] = {"locked",   "cancelled",  "authFailed", "notFound",       "full",
                           "tooBig",   "folder",     "duplicate",  "noICloud",       "offline",
                           "syncFailed", "invalid",  "passwordNeeded", "unsupported", "busy",
                           "internal", "confirmNeeded", "removed", "updateRefused"};
    // The names table follows the declaration order of the enum. The size check is an ASSERT
    // because the loop uses the index of one list in the other, and a mismatch would read past the
    // end of names. A new code therefore needs its name added at the same position.
    const auto all = allCases<Code>();
    ASSERT_EQ(all.size(), std::size(names));
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(toString(all[i]), names[i]);
        EXPECT_EQ(fromString<Code>(names[i]), all[i]);
        // what() gives the bare code name, even for updateRefused, which has a default message.
        EXPECT_STREQ(PouchError(all[i]).what(), names[i]);
    }
    EXPECT_EQ(fromString<Code>("folder"), Code::folder);
    EXPECT_EQ(fromString<Code>(""), std::nullopt);
    // Names match by exact case, so "Folder" isn't read as folder.
    EXPECT_EQ(fromString<Code>("Folder"), std::nullopt);
}

// For the other codes a message exists only if the one who creates the error passes it, so a
// PouchError built from the code alone may have nothing to show the user.
TEST(PouchError, DefaultMessageOnlyForUpdateRefused) {
    for (Code c : allCases<Code>()) {
        if (c == Code::updateRefused) continue;
        EXPECT_EQ(PouchError::defaultMessage(c), std::nullopt) << toString(c);
    }
    EXPECT_EQ(PouchError::defaultMessage(Code::updateRefused),
              LocalizedText("This update didn't check out, so Morvane didn't install it. Nothing changed.",
                            "이 업데이트가 확인되지 않아 모르베인이 설치하지 않았습니다. 바뀐 것은 없습니다."));
}

// Members without a value are left out when writing, not written as null. When reading, null
// counts as absent and unknown members are ignored, so a form with extra fields still decodes.
TEST(PouchError, JSONForms) {
    expectJSON(PouchError(Code::locked), R"({"code":"locked"})");
    expectJSON(PouchError(Code::notFound, LocalizedText("Gone", "없음"), "item-1"),
               R"({"code":"notFound","itemId":"item-1","message":{"en":"Gone","ko":"없음"}})");
    EXPECT_EQ(readText<PouchError>(R"({"code":"notFound","message":null,"itemId":null,"extra":true})"),
              PouchError(Code::notFound));

    // An unknown code is refused, not mapped to internal. A message must be an object with both
    // languages: {"en":"only"} fails, and so does a plain string.
    for (const char* bad : {R"({})", R"({"code":null})", R"({"code":"Locked"})", R"({"code":"gone"})",
                            R"({"code":3})", R"({"code":"locked","message":{"en":"only"}})",
                            R"({"code":"locked","message":"text"})", R"({"code":"locked","itemId":7})",
                            R"(["locked"])", R"("locked")"})
        expectRefused<PouchError>(bad);
}

TEST(PouchError, EqualityAndHashingTakeAllThreeFields) {
    const PouchError a(Code::invalid, LocalizedText("a", "b"), "x");
    EXPECT_EQ(a, PouchError(Code::invalid, LocalizedText("a", "b"), "x"));
    EXPECT_NE(a, PouchError(Code::invalid, LocalizedText("a", "b"), "y"));
    EXPECT_NE(a, PouchError(Code::invalid, LocalizedText("a", "b")));
    EXPECT_NE(a, PouchError(Code::invalid, LocalizedText("a", "c"), "x"));
    EXPECT_NE(a, PouchError(Code::busy, LocalizedText("a", "b"), "x"));
    // Four entries go in and three stay: a is there twice, and the other two have the same code
    // but differ in message or item id. If equality ignored either field, the set would be
    // smaller.
    std::unordered_set<PouchError> set{a, PouchError(Code::invalid), a, PouchError(Code::invalid, std::nullopt, "x")};
    EXPECT_EQ(set.size(), 3u);
}

namespace {

// Gives pouchErrorFrom what a catch block would have at hand. E is taken by value and thrown with
// its own type, so nothing is sliced off, and a type outside std::exception, such as int, works
// too.
template <class E>
std::exception_ptr thrown(E e) {
    try {
        throw e;
    } catch (...) {
        // The exception_ptr keeps the exception alive after the handler has ended, so it can be
        // returned.
        return std::current_exception();
    }
}

// The text expected with internal wherever the cause has no message of its own; both tests below
// use it.
const LocalizedText kGeneric("Morvane couldn't do that. Nothing changed. Try again, or open Morvane to see why.",
                             "모르베인이 그 작업을 하지 못했습니다. 바뀐 것은 없습니다. 다시 시도하거나 모르베인을 "
                             "열어 이유를 확인하십시오.");

}  // namespace

// Several core codes share one answer: "not-interactive" reads as locked, and "unavailable" as
// unsupported. Cancelled and unsupported carry no message. Codes without a mapping of their own
// become internal with the generic text, including "exists", which doesn't become duplicate, and
// "Locked", since case counts.
TEST(PouchErrorFrom, MapsInternalErrorsByCode) {
    const LocalizedText locked("Morvane is locked. Your password opens it when you copy something.",
                               "모르베인이 잠겨 있습니다. 무언가를 복사할 때 암호로 엽니다.");
    const LocalizedText authFailed("Your password didn't match. Try again.",
                                   "암호가 맞지 않습니다. 다시 시도하십시오.");
    const LocalizedText notFound("That thing isn't in your pouch any more.", "해당 항목은 이제 파우치에 없습니다.");
    const LocalizedText tooBig("The pouch takes files up to 10 MB. Make it smaller, then try again.",
                               "파우치에는 10MB까지의 파일을 넣을 수 있습니다. 크기를 줄인 뒤 다시 시도하십시오.");
    const LocalizedText noICloud("Set up cloud storage to sync. Your pouch works on this computer meanwhile.",
                                 "동기화하려면 클라우드 저장소를 설정하십시오. 그동안에도 이 컴퓨터에서는 파우치를 쓸 수 있습니다.");
    struct Case {
        const char* coreCode;
        PouchError expected;
    };
    const Case cases[] = {
        {"locked", PouchError(Code::locked, locked)},
        {"not-interactive", PouchError(Code::locked, locked)},
        {"cancelled", PouchError(Code::cancelled)},
        {"auth-failed", PouchError(Code::authFailed, authFailed)},
        {"not-found", PouchError(Code::notFound, notFound)},
        {"too-large", PouchError(Code::tooBig, tooBig)},
        {"not-entitled", PouchError(Code::noICloud, noICloud)},
        {"unavailable", PouchError(Code::unsupported)},
        {"unsupported", PouchError(Code::unsupported)},
        {"bad-envelope", PouchError(Code::internal, kGeneric)},
        {"decrypt-failed", PouchError(Code::internal, kGeneric)},
        {"keychain-error", PouchError(Code::internal, kGeneric)},
        {"exists", PouchError(Code::internal, kGeneric)},
        {"Locked", PouchError(Code::internal, kGeneric)},
        {"", PouchError(Code::internal, kGeneric)},
    };
    for (const auto& c : cases) {
        // The core error's own text must not show up in the result: the comparison includes the
        // message, and none of the expected ones contains "some message".
        const PouchError got = pouchErrorFrom(thrown(CoreError(c.coreCode, "some message")));
        EXPECT_EQ(got, c.expected) << c.coreCode;
        EXPECT_EQ(got.itemId, std::nullopt);
    }
}

// A PouchError passes through whole, with its item id, and one without a message isn't given the
// generic text. For other exceptions the original wording is dropped, so details in what() can't
// reach the user.
TEST(PouchErrorFrom, PassesPouchErrorsAndTurnsEverythingElseIntoInternal) {
    const PouchError mine(Code::duplicate, LocalizedText("d", "e"), "item-9");
    EXPECT_EQ(pouchErrorFrom(thrown(mine)), mine);
    EXPECT_EQ(pouchErrorFrom(thrown(PouchError(Code::busy))), PouchError(Code::busy));

    const PouchError internal(Code::internal, kGeneric);
    EXPECT_EQ(pouchErrorFrom(thrown(std::runtime_error("the secret is hunter2"))), internal);
    EXPECT_EQ(pouchErrorFrom(thrown(JSONError("bad"))), internal);
    EXPECT_EQ(pouchErrorFrom(thrown(42)), internal);
    // std::rethrow_exception must not be given a null pointer, so an empty one needs its own
    // answer; it is internal as well.
    EXPECT_EQ(pouchErrorFrom(std::exception_ptr()), internal);
}
