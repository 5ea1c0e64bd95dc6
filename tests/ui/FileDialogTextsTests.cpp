// The save and open dialogs' words in both languages, and when a save asks
// before it replaces what is at the chosen path (on a real folder).

#include "PouchUI/Core/Host/FileDialogTexts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "PouchUI/Core/Words/UserCharacters.h"
#include "tests/ui/TempFolder.h"

namespace morvane {
namespace {

namespace fs = std::filesystem;

// Compares all seven strings of a dialog at once, so two swapped labels fail just as a wrong word
// does.
TEST(FileDialogTexts, EachPurposeSpeaksTheAppsLanguageWithItsOwnTitleAndButton) {
    struct Case {
        FileDialogTexts::Purpose purpose;
        Language language;
        std::vector<std::string> expected;  // title, look in, name, type, accept, reject, all files
    };
    using P = FileDialogTexts::Purpose;
    const std::vector<Case> cases = {
        {P::saveCopy, Language::en, {"Save a Copy", "Look in:", "File name:", "Files of type:", "Save", "Cancel", "All files (*)"}},
        {P::saveCopy, Language::ko, {"사본 저장", "찾는 위치:", "파일 이름:", "파일 형식:", "저장", "취소", "모든 파일 (*)"}},
        {P::addFile, Language::en, {"Choose a File to Tuck In", "Look in:", "File name:", "Files of type:", "Open", "Cancel", "All files (*)"}},
        {P::addFile, Language::ko, {"넣을 파일 선택", "찾는 위치:", "파일 이름:", "파일 형식:", "열기", "취소", "모든 파일 (*)"}},
    };
    for (const Case& c : cases) {
        const FileDialogTexts t = FileDialogTexts::of(c.purpose, c.language);
        // The order here must match the order of the expected lists, which carry no field names.
        EXPECT_EQ((std::vector<std::string>{t.title, t.lookIn, t.fileName, t.fileType, t.accept, t.reject, t.allFiles}),
                  c.expected);
    }
}

// A question comes back when the path holds a file, a link to a file or a link to nothing. A free
// path, a folder and a link to a folder give no question.
TEST(FileDialogTexts, ASaveAsksBeforeItReplacesAnythingButAFolder) {
    testing::TempFolder folder;
    const fs::path file = folder.path / "token.txt";
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before anything looks at it.
    std::ofstream(file) << "x";
    fs::create_directory(folder.path / "keys");
    fs::create_symlink(folder.path / "keys", folder.path / "to-folder");
    fs::create_symlink(file, folder.path / "to-file");
    // The target never exists, and fs::exists follows links, so it would report nothing at this
    // path. The link itself still occupies the name, which is why the table expects a question.
    fs::create_symlink(folder.path / "gone", folder.path / "dangling");
    struct Case {
        const char* name;
        bool asks;
    };
    const std::vector<Case> cases = {
        {"new.txt", false}, {"token.txt", true}, {"keys", false},
        {"to-folder", false}, {"to-file", true}, {"dangling", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto question = replaceQuestion(folder.path / c.name, Language::en);
        ASSERT_EQ(question.has_value(), c.asks);
        // Cases without a question have no words to compare, and reading through an empty optional
        // is undefined.
        if (!question) continue;
        EXPECT_EQ(question->title, std::string("Replace “") + c.name + "”?");
        // The title is compared in full, the body only for the quoted name, so the rest of its
        // wording may change without breaking this test.
        EXPECT_NE(question->body.find(std::string("“") + c.name + "”"), std::string::npos) << question->body;
        EXPECT_EQ(question->replace, "Replace");
        EXPECT_EQ(question->cancel, "Cancel");
    }
    const auto korean = replaceQuestion(file, Language::ko);
    ASSERT_TRUE(korean);
    EXPECT_EQ(korean->title, "“token.txt” 파일을 바꿀까요?");
    EXPECT_EQ(korean->replace, "바꾸기");
    EXPECT_EQ(korean->cancel, "취소");
}

// Both names are created as real files first, because a free path would bring no question to
// check.
TEST(FileDialogTexts, TheReplaceQuestionCleansTheNameAndCutsALongOne) {
    testing::TempFolder folder;
    // A name may hold anything but "/" and NUL: a direction override and a
    // line break must not turn the question around or break its line.
    const std::string odd = "a\u202Eexe.txt\nb";
    const std::string longName(200, 'k');
    for (const std::string& name : {odd, longName}) {
        std::ofstream(folder.path / name) << "x";
        for (const Language language : {Language::en, Language::ko}) {
            const auto question = replaceQuestion(folder.path / name, language);
            ASSERT_TRUE(question);
            for (const std::string& text : {question->title, question->body}) {
                EXPECT_EQ(text.find("\u202E"), std::string::npos);
                EXPECT_EQ(text.find('\n'), std::string::npos);
            }
            // Counts characters as a person sees them, not bytes. Curly quotes and Korean
            // syllables take three bytes each in UTF-8, so size() would give a far higher number
            // for the same title.
            EXPECT_LE(userCharacterCount(question->title), 60u);
            if (name == longName) {
                EXPECT_NE(question->title.find("…"), std::string::npos);
            } else {
                // The two control characters are dropped without a space in their place: "a",
                // "exe.txt" and "b" close up to "aexe.txtb".
                EXPECT_NE(question->title.find("aexe.txtb"), std::string::npos) << question->title;
            }
        }
    }
}

}  // namespace
}  // namespace morvane
