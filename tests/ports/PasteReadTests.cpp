#include "PouchCore/Ports/PasteRead.h"

#include <gtest/gtest.h>

#include <string>

#include "PouchCore/Ports/MemoryPasteboard.h"

namespace morvane {
namespace {

PasteboardItem itemOf(std::initializer_list<std::pair<std::string, std::string>> reps) {
    PasteboardItem item;
    for (const auto& [type, data] : reps) item.representations.emplace_back(type, SecretBytes(std::string_view(data)));
    return item;
}

std::string text(const SecretBytes& s) {
    return s.withBytes([](std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); });
}

TEST(PasteRead, TextAtTheLimitIsTakenAndOneByteMoreIsRefusedWithItsLength) {
    MemoryPasteboard pb;
    pb.userCopies(std::string(PasteRead::maxBytes, 'a'));
    auto at = PasteRead::read(pb);
    ASSERT_TRUE(at.value);
    EXPECT_EQ(at.value->count(), PasteRead::maxBytes);
    EXPECT_EQ(at.facts.bytes, PasteRead::maxBytes);
    EXPECT_FALSE(at.facts.refused);

    pb.userCopies(std::string(PasteRead::maxBytes + 1, 'a'));
    auto over = PasteRead::read(pb);
    EXPECT_FALSE(over.value);
    EXPECT_EQ(over.facts.refused, PasteFacts::Refused::tooLarge);
    EXPECT_EQ(over.facts.bytes, PasteRead::maxBytes + 1);
    EXPECT_EQ(over.facts.changeCount, pb.changeCount());
}

TEST(PasteRead, RefusalsForFilesEmptyTextAndNoText) {
    struct Case {
        const char* name;
        PasteboardItem item;
        PasteFacts::Refused refused;
        std::vector<std::string> files;
    };
    const std::vector<Case> cases = {
        {"files beside text",
         itemOf({{Pasteboard::stringType, "ignored"},
                 {Pasteboard::uriListType, "# comment\r\nfile:///tmp/a%20b.txt\r\nhttps://x.org/\r\nFILE:///c\r\n"}}),
         PasteFacts::Refused::filesOnly,
         {"file:///tmp/a%20b.txt", "FILE:///c"}},
        {"empty text", itemOf({{Pasteboard::stringType, ""}}), PasteFacts::Refused::noText, {}},
        {"no text type", itemOf({{"image/png", "\x89PNG"}}), PasteFacts::Refused::noText, {}},
        {"uri list without files", itemOf({{Pasteboard::uriListType, "https://x.org/\n"}}),
         PasteFacts::Refused::noText, {}},
    };
    for (const auto& c : cases) {
        MemoryPasteboard pb;
        pb.userCopies(c.item);
        auto capture = PasteRead::read(pb);
        EXPECT_FALSE(capture.value) << c.name;
        EXPECT_EQ(capture.facts.refused, c.refused) << c.name;
        EXPECT_EQ(capture.facts.bytes, 0u) << c.name;
        EXPECT_EQ(capture.facts.fileURLs, c.files) << c.name;
    }
}

TEST(PasteRead, PlainTextTargetIsReadWhenTheTypedOneIsMissing) {
    MemoryPasteboard pb;
    pb.userCopies(itemOf({{"text/plain", "hunter2"}}));
    auto capture = PasteRead::read(pb);
    ASSERT_TRUE(capture.value);
    EXPECT_EQ(text(*capture.value), "hunter2");
}

TEST(PasteRead, MarkersAndTheSecretHintAreRecorded) {
    MemoryPasteboard pb;
    pb.userCopies(itemOf({{Pasteboard::stringType, "v"},
                          {Pasteboard::concealedType, ""},
                          {Pasteboard::transientType, ""},
                          {Pasteboard::passwordManagerHintType, "secret"},
                          {PasteRead::remoteType, ""}}));
    auto facts = PasteRead::read(pb).facts;
    EXPECT_TRUE(facts.concealed);
    EXPECT_TRUE(facts.transient);
    EXPECT_TRUE(facts.passwordHint);
    EXPECT_TRUE(facts.remote);
    EXPECT_EQ(facts.accessBehavior, "default");
    EXPECT_EQ(facts.types.size(), 5u);

    // A hint with another value is not the secret hint.
    pb.userCopies(itemOf({{Pasteboard::stringType, "v"}, {Pasteboard::passwordManagerHintType, "plain"}}));
    EXPECT_FALSE(PasteRead::read(pb).facts.passwordHint);
}

TEST(PasteRead, SourceHostFromTheAddressOrElseTheCustomData) {
    MemoryPasteboard pb;
    pb.userCopies(itemOf({{Pasteboard::stringType, "v"}, {PasteRead::sourceURLType, "  HTTPS://Example.COM:8443/x \n"}}));
    EXPECT_EQ(PasteRead::read(pb).facts.sourceHost, std::optional<std::string>("example.com"));

    // Not a web address: the custom data is scanned instead, here as UTF-16.
    std::string utf16;
    for (char c : std::string("xxhttp://Web.Example.org/p")) utf16 += std::string{c, '\0'};
    utf16 += std::string(20, '\0');
    pb.userCopies(itemOf({{Pasteboard::stringType, "v"},
                          {PasteRead::sourceURLType, "ftp://other.org/"},
                          {PasteRead::customDataType, utf16}}));
    EXPECT_EQ(PasteRead::read(pb).facts.sourceHost, std::optional<std::string>("web.example.org"));
}

TEST(PasteRead, WebHostTable) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"https://a.example/", "a.example"},
        {" http://User:pw@B.Example:80/path?q#f ", "b.example"},
        {"http://[::1]:8080/", "::1"},
        {"ftp://a.example/", std::nullopt},
        {"https:///nohost", std::nullopt},
        {"https://a b.example/", std::nullopt},
        {"a.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(PasteRead::webHost(in), want) << in;
}

TEST(PasteRead, CustomDataScanNeedsRoomAfterTheStart) {
    // 8 bytes must remain after the start in the ASCII pass.
    const std::string address = "http://h.io";
    EXPECT_EQ(PasteRead::scanForHost(std::string(5, '.') + address), std::optional<std::string>("h.io"));
    EXPECT_EQ(PasteRead::scanForHost("http://h"), std::nullopt);  // n <= 8
    // In the UTF-16 pass an address starting in the last 16 bytes is not found.
    std::string utf16;
    for (char c : std::string("http://a")) utf16 += std::string{c, '\0'};
    EXPECT_EQ(PasteRead::scanForHost(std::string(4, '\0') + utf16), std::nullopt);
    EXPECT_EQ(PasteRead::scanForHost(std::string(4, '\0') + utf16 + std::string("b\0.\0i\0o\0", 8)),
              std::optional<std::string>("ab.io"));
}

TEST(PasteRead, MarkedSourceKeepsOneTo255Characters) {
    const std::string e = "\xC3\xA9";  // one character, two bytes
    std::string s255, s256;
    for (int i = 0; i < 255; ++i) s255 += e;
    s256 = s255 + e;
    for (const auto& [source, kept] : std::vector<std::pair<std::string, bool>>{
             {"", false}, {"org.app", true}, {s255, true}, {s256, false}}) {
        MemoryPasteboard pb;
        pb.userCopies(itemOf({{Pasteboard::stringType, "v"}, {PasteRead::markedSourceType, source}}));
        EXPECT_EQ(PasteRead::read(pb).facts.markedSource.has_value(), kept) << source.size();
    }
}

TEST(PasteRead, AccessBehaviourAndRefusalNames) {
    EXPECT_EQ(PasteRead::accessBehaviorText(0), "default");
    EXPECT_EQ(PasteRead::accessBehaviorText(3), "alwaysDeny");
    EXPECT_EQ(PasteRead::accessBehaviorText(7), "raw:7");
    for (auto r : {PasteFacts::Refused::tooLarge, PasteFacts::Refused::noText, PasteFacts::Refused::filesOnly})
        EXPECT_EQ(refusedFromName(refusedName(r)), r);
    EXPECT_EQ(refusedFromName("TooLarge"), std::nullopt);
}

TEST(ClipboardClearer, ClearsOnlyWhileTheCountIsTheOneRead) {
    MemoryPasteboard pb;
    pb.userCopies("first");
    const auto read = PasteRead::read(pb).facts.changeCount;
    pb.userCopies("newer");
    EXPECT_FALSE(ClipboardClearer::clear(pb, read));
    EXPECT_TRUE(pb.dataFor(Pasteboard::stringType));

    EXPECT_TRUE(ClipboardClearer::clear(pb, pb.changeCount()));
    EXPECT_TRUE(pb.types().empty());
    EXPECT_TRUE(ClipboardClearer::keepers().contains("org.gnome.TextEditor"));
}

}  // namespace
}  // namespace morvane
