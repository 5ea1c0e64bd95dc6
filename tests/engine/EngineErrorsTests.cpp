// The engine's two-language texts, strict UTF-8 validation and joining
// bytes around a secret; and how its errors and log lines read.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PouchCore/Engine/EngineErrors.h"
#include "PouchCore/Ports/PouchLog.h"
#include "model/CoreError.h"
#include "model/PouchError.h"

namespace morvane {
namespace {

TEST(EngineErrorsTest, TextsPutNumbersAndTitlesInEachLanguagesPlace) {
    // The numbers are placed by meaning, not by position: English names the 3 first and then the
    // 10, while Korean starts with the total.
    const auto code = codeText(3, 10);
    EXPECT_EQ(code.en, "code 3 of 10");
    EXPECT_EQ(code.ko, "코드 10개 중 3번째");
    EXPECT_EQ(fullText(100).en, "Your pouch is full · 100 things. Delete what you don't need, then try again.");
    // 1234 appears without a thousands separator.
    EXPECT_EQ(fullText(1234).ko, "파우치가 가득 찼습니다 · 항목 1234개. 필요 없는 항목을 삭제한 뒤 다시 시도하십시오.");
    EXPECT_EQ(renamedFromText("Old").en, "from \u201COld\u201D");
    EXPECT_EQ(renamedFromText("Old").ko, "이전 이름: \u201COld\u201D");
    EXPECT_EQ(replaceValueReason("GitHub").en, "replace the value of GitHub");
    EXPECT_EQ(replaceValueReason("GitHub").ko, "GitHub 항목의 값 바꾸기");
    EXPECT_EQ(restorePreviousReason("GitHub").en, "put back the previous value of GitHub");
    EXPECT_EQ(restorePreviousReason("GitHub").ko, "GitHub 항목의 이전 값 되돌리기");
}

TEST(EngineErrorsTest, StrictUTF8) {
    // The rows sit on both sides of the limits. E0 A0 80 is the smallest three-byte form, and E0
    // 9F BF, one step lower, is refused because two bytes would do. Looking at the lead byte is
    // not enough: after E0, ED, F0 and F4 the second byte has a narrower range than usual. Empty
    // input counts as valid.
    const struct {
        std::vector<std::uint8_t> bytes;
        bool valid;
    } cases[] = {
        {{}, true},
        {{'a', 'b'}, true},
        {{0xC3, 0xA9}, true},              // é
        {{0xE0, 0xA0, 0x80}, true},        // U+0800, smallest three-byte
        {{0xED, 0x9F, 0xBF}, true},        // U+D7FF, just below the surrogates
        {{0xF0, 0x90, 0x80, 0x80}, true},  // U+10000
        {{0xF4, 0x8F, 0xBF, 0xBF}, true},  // U+10FFFF
        {{0xF5}, false},
        {{0xFF}, false},
        {{0xC0, 0x80}, false},             // overlong
        {{0xC1, 0xBF}, false},
        {{0xE0, 0x9F, 0xBF}, false},       // overlong
        {{0xF0, 0x8F, 0xBF, 0xBF}, false}, // overlong
        {{0xED, 0xA0, 0x80}, false},       // surrogate
        {{0xF4, 0x90, 0x80, 0x80}, false}, // above U+10FFFF
        {{0x80}, false},                   // lone continuation
        {{0xC3}, false},                   // truncated
        {{0xE2, 0x82}, false},
        {{0xE2, 0x28, 0xA1}, false},       // bad continuation
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        EXPECT_EQ(isValidUTF8(c.bytes), c.valid);
    }
}

TEST(EngineErrorsTest, JoinedSecretHoldsPrefixSecretAndSuffix) {
    const std::vector<std::uint8_t> tag{'P', 'C', 'V', '1'};
    const SecretBytes value(std::string_view("s3cret"));
    const SecretBytes joined = joinedSecret(tag, value, {});
    // The result needs storage of its own, so that wiping either secret leaves the other intact.
    EXPECT_FALSE(joined.sharesStorageWith(value));
    EXPECT_TRUE(joined.equalBytes(SecretBytes(std::string_view("PCV1s3cret"))));
    // Here the tag is passed as the suffix, and the prefix and the secret are empty. Empty parts
    // add nothing, and three of them give an empty secret, not an error.
    EXPECT_TRUE(joinedSecret({}, SecretBytes(), tag).equalBytes(SecretBytes(std::string_view("PCV1"))));
    EXPECT_EQ(joinedSecret({}, SecretBytes(), {}).count(), 0u);
}

TEST(EngineErrorsTest, ErrorsLeaveAsPouchErrorAndLogOnlyTheirCode) {
    // The code "not-interactive" has its own translation to locked, with a text for the user. An
    // unmapped code such as "disk" and a foreign exception such as runtime_error both end up as
    // internal.
    const PouchError locked = pouchErrorFrom(std::make_exception_ptr(CoreError("not-interactive", "detail")));
    EXPECT_EQ(locked.code, PouchError::Code::locked);
    ASSERT_TRUE(locked.message);
    EXPECT_EQ(locked.message->en, "Morvane is locked. Your password opens it when you copy something.");
    EXPECT_EQ(pouchErrorFrom(std::make_exception_ptr(CoreError("disk", "x"))).code, PouchError::Code::internal);
    EXPECT_EQ(pouchErrorFrom(std::make_exception_ptr(std::runtime_error("file system"))).code,
              PouchError::Code::internal);

    // codeOf takes the code and leaves the sentence behind, so details carried by an error do not
    // reach the log. It accepts both error types, and a PouchError is written by the name of its
    // code.
    const PouchLogLine core{"local state not saved: ", codeOf(CoreError("decrypt-failed", "a sentence"))};
    EXPECT_EQ(core.description(), "local state not saved: decrypt-failed");
    const PouchLogLine pouch{"local state not saved: ", codeOf(PouchError(PouchError::Code::cancelled))};
    EXPECT_EQ(pouch.description(), "local state not saved: cancelled");
}

}  // namespace
}  // namespace morvane
