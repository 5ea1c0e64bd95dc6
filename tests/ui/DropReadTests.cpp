/*
 * Checks how dropped content is taken in, from files on disk to text on a pasteboard. Reading a
 * file gives either its facts with its bytes or a problem that says why it was refused. For a
 * drag, the pasteboard is first summed up as facts and then received as files or text, with files
 * taking precedence. The remaining tables cover the steps around that: turning file URLs into
 * paths, cleaning names for display, and ranking the text formats a source offers.
 */
#include "PouchUI/Core/Capture/DropRead.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "PouchCore/Ports/MemoryPasteboard.h"
#include "PouchUI/Core/Capture/TextTargets.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, so the fixed file names cannot clash between tests or
// runs.
class DropReadFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the X characters in place with the name it
        // created.
        char tmpl[] = "/tmp/morvane-drop.XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& name, std::size_t size) {
        const std::string path = (dir / name).string();
        // The stream is a temporary, closed at the end of this statement, so the file has its full
        // size before the path is returned.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        return path;
    }
    fs::path dir;
};

// Null when the file was read. The pointer reaches into the result passed in, so that result must
// outlive it.
const CardProblem* problemOf(const FileRead& r) { return std::get_if<CardProblem>(&r); }

// Each entry breaks one condition. The link is refused although its target is a regular file of 10
// bytes, well within the cap, so links are not followed. A size is reported only where a regular
// file was measured: 0 for the empty one and 65 for the one a byte over the cap. A missing file
// gets the same refusal as a pipe.
TEST_F(DropReadFiles, RefusalsForWhatIsNotARegularFileOfTheRightSize) {
    const auto cap = std::int64_t{64};
    const std::string target = write("target.txt", 10);
    fs::create_symlink(target, dir / "link.txt");
    fs::create_directory(dir / "folder");
    // Nobody opens this pipe for writing, so an ordinary blocking open for reading would wait here
    // for ever.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    write("empty.txt", 0);
    write("big.txt", 65);

    struct Case {
        std::string name;
        CardProblem want;
    };
    const std::vector<Case> cases = {
        {"link.txt", CardProblem::link()},
        {"folder", {CardProblem::Kind::refusal, Refusal::folder, "folder", std::nullopt}},
        {"pipe", {CardProblem::Kind::refusal, Refusal::binary, "pipe", std::nullopt}},
        {"empty.txt", {CardProblem::Kind::refusal, Refusal::empty, "empty.txt", 0}},
        {"big.txt", {CardProblem::Kind::refusal, Refusal::tooBig, "big.txt", 65}},
        {"missing", {CardProblem::Kind::refusal, Refusal::binary, "missing", std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = DropRead::readFile((dir / c.name).string(), cap);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;  // a pipe never blocks
        ASSERT_TRUE(problemOf(result)) << c.name;
        EXPECT_EQ(*problemOf(result), c.want) << c.name;
    }
}

// The cap is inclusive: 64 bytes pass where 65 were refused above. The extension is matched in any
// case, so .PDF gives the PDF type, and a name without an extension falls back to the general data
// type.
TEST_F(DropReadFiles, AFileOfExactlyTheCapIsReadWithItsType) {
    const std::string path = write("report.PDF", 64);
    const auto result = DropRead::readFile(path, 64);
    const auto* ok = std::get_if<std::pair<FileInfo, SecretBytes>>(&result);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->first, (FileInfo{"report.PDF", "com.adobe.pdf", 64}));
    EXPECT_EQ(ok->second.count(), 64u);

    const auto plain = DropRead::readFile(write("noext", 3), 64);
    ASSERT_TRUE((std::get_if<std::pair<FileInfo, SecretBytes>>(&plain)));
    EXPECT_EQ(std::get<0>(plain).first.type, "public.data");
}

// The facts hold the number of files, their total size and whether the drop is text.
TEST_F(DropReadFiles, FactsAndReceiveOfADragPasteboard) {
    const std::string a = write("a", 100), b = write("b", 200);
    fs::create_directory(dir / "f");
    auto pasteboardWith = [](const std::string& uris, bool text) {
        PasteboardItem item;
        item.representations.emplace_back(Pasteboard::uriListType, SecretBytes(std::string_view(uris)));
        if (text) item.representations.emplace_back(Pasteboard::stringType, SecretBytes(std::string_view("t")));
        auto pb = std::make_unique<MemoryPasteboard>();
        pb->userCopies(item);
        return pb;
    };
    // Text is offered next to the files, yet the facts and the drop both leave it out: files win.
    // The total is 100 + 200 = 300. Lines end in CRLF here and in a bare newline below, and both
    // must parse.
    auto two = pasteboardWith("file://" + a + "\r\nfile://" + b + "\r\n", true);
    EXPECT_EQ(DropRead::facts(*two), (DragFacts{2, 300, false}));
    const auto drop = DropRead::receive(*two);
    ASSERT_TRUE(drop);
    EXPECT_EQ(drop->files.size(), 2u);
    EXPECT_FALSE(drop->text);

    auto withFolder = pasteboardWith("file://" + a + "\nfile://" + (dir / "f").string() + "\n", false);
    // The folder counts as an item but has no size, so the total is unknown rather than 100.
    EXPECT_EQ(DropRead::facts(*withFolder), (DragFacts{2, std::nullopt, false}));

    MemoryPasteboard text;
    text.userCopies("words");
    EXPECT_EQ(DropRead::facts(text), (DragFacts{0, std::nullopt, true}));
    ASSERT_TRUE(DropRead::receive(text));
    // Receives a second time from the same pasteboard, so receiving must not use up its content.
    EXPECT_TRUE(DropRead::receive(text)->text->value);

    MemoryPasteboard image;
    // An item without representations offers neither files nor text, so it is turned down both
    // before and at the drop.
    image.userCopies(PasteboardItem{});
    EXPECT_FALSE(DropRead::accepts(image));
    EXPECT_FALSE(DropRead::receive(image));
}

// Only local files have a path: the host must be empty or localhost, and another scheme gives
// nothing. Percent escapes are decoded, but %00 is refused because a NUL would end the path early
// in C calls.
TEST(DropRead, PathOfFileURLs) {
    EXPECT_EQ(DropRead::pathOf("file:///tmp/a%20b"), std::optional<std::string>("/tmp/a b"));
    EXPECT_EQ(DropRead::pathOf("file://localhost/x"), std::optional<std::string>("/x"));
    EXPECT_EQ(DropRead::pathOf("file://other/x"), std::nullopt);
    EXPECT_EQ(DropRead::pathOf("file:///a%00b"), std::nullopt);
    EXPECT_EQ(DropRead::pathOf("https://a/x"), std::nullopt);
}

// Control and direction characters are dropped, slashes and colons become hyphens, and outer white
// space goes, including the wide U+3000. The limit is 120 characters, not bytes: each é takes two,
// so 400 bytes are cut to 240 without splitting one.
TEST(DropRead, SanitizeNameTable) {
    const std::string e = "\xC3\xA9";
    std::string long200, long120;
    for (int i = 0; i < 200; ++i) long200 += e;
    for (int i = 0; i < 120; ++i) long120 += e;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  \xE2\x80\xAEgpj.exe\t/a:b.txt \n", "gpj.exe-a-b.txt"},
        {"a\x01" "b\x7F" "c", "abc"},
        {"\xE2\x80\x8Fname\xE2\x81\xA6\xD8\x9C", "name"},
        {"\xE3\x80\x80spaced out\xE3\x80\x80", "spaced out"},
        {long200, long120},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(DropRead::sanitizeName(in), want) << in;
}

TEST(TextTargetsTest, TheNamesOfPlainTextAreReadBestFirst) {
    // The order a reader tries them in: the two that say UTF-8, plain
    // "text/plain", then Latin-1 STRING and TEXT; MIME names match in any
    // case; other names are no text.
    const std::vector<std::string> best = {"UTF8_STRING", "text/plain;charset=utf-8", "text/plain", "STRING", "TEXT"};
    // The rank is the index in this list, so a lower number is preferred.
    for (std::size_t k = 0; k < best.size(); ++k) EXPECT_EQ(TextTargets::rank(best[k]), k) << best[k];
    EXPECT_EQ(TextTargets::rank("text/plain;charset=UTF-8"), TextTargets::rank("text/plain;charset=utf-8"));
    EXPECT_EQ(TextTargets::rank("Text/Plain"), TextTargets::rank("text/plain"));
    for (const char* other : {"utf8_string", "text/html", "text/plain;charset=iso-8859-1", "COMPOUND_TEXT",
                              "text/uri-list", ""})
        EXPECT_EQ(TextTargets::rank(other), std::nullopt) << other;
    EXPECT_TRUE(TextTargets::isLatin1("STRING"));
    EXPECT_FALSE(TextTargets::isLatin1("text/plain"));
    const SecretBytes latin1(std::string_view("caf\xE9 \xFF!"));
    // Latin-1 bytes from 0x80 up become two UTF-8 bytes, E9 to C3 A9 and FF to C3 BF, while ASCII
    // stays as it is. Without the conversion those bytes would be invalid UTF-8.
    EXPECT_TRUE(TextTargets::latin1ToUTF8(latin1).equalBytes(SecretBytes(std::string_view("caf\xC3\xA9 \xC3\xBF!"))));
}

}  // namespace
}  // namespace morvane
