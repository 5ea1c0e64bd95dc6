// Libraries of the system opened on first use: the first file that loads is
// taken, an absent optional function leaves the library usable, an absent
// required one does not, and both faults are named in one wording. Real
// libraries of the system stand in (the C library, which has no PAM or
// PostgreSQL functions).

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "PouchCore/Ports/SystemLibrary.h"

namespace morvane {
namespace {

constexpr SystemLibrary::Name kName{"the test library", "libmorvane-absent.so.1", "libmorvane-test"};

using Strlen = decltype(&std::strlen);

TEST(SystemLibraryTest, OpensTheFirstFileThatLoadsAndNamesWhatIsMissing) {
    struct Case {
        const char* label;
        std::initializer_list<const char*> files;
        const char* required;
        bool usable;
        const char* problem;
    };
    const Case cases[] = {
        {"own file missing", {}, "strlen", false,
         "the test library libmorvane-absent.so.1 is missing (install the libmorvane-test package)"},
        {"every file missing", {"libmorvane-absent.so.1", "libmorvane-absent.so.2"}, "strlen", false,
         "the test library libmorvane-absent.so.1 or libmorvane-absent.so.2 is missing (install the libmorvane-test "
         "package)"},
        {"second file loads", {"libmorvane-absent.so.1", "libc.so.6"}, "strlen", true, ""},
        {"lacks a required function", {"libc.so.6"}, "pam_start", false, "the test library libc.so.6 lacks pam_start"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SystemLibrary library(kName, c.files);
        Strlen found = nullptr;
        library.require(c.required, found);
        EXPECT_EQ(library.usable(), c.usable);
        EXPECT_EQ(library.problem(), c.problem);
        EXPECT_EQ(library.keep(), c.usable);
        if (c.usable) {
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found("four"), 4u);
        }
    }
}

TEST(SystemLibraryTest, AnAbsentOptionalFunctionLeavesTheLibraryUsable) {
    SystemLibrary library(kName, {"libc.so.6"});
    Strlen present = nullptr;
    Strlen absent = &std::strlen;
    library.optional("pam_start_confdir", absent);
    library.require("strlen", present);
    EXPECT_EQ(absent, nullptr);
    EXPECT_NE(present, nullptr);
    EXPECT_TRUE(library.usable());
    EXPECT_EQ(library.problem(), "");
    // The first required function that is absent is the one named.
    library.require("PQbackendPID", present);
    library.require("pam_end", present);
    EXPECT_EQ(library.problem(), "the test library libc.so.6 lacks PQbackendPID");
}

TEST(SystemLibraryTest, TheLogLineNamesLibraryFileAndPackage) {
    EXPECT_EQ(SystemLibrary::missingLine(kName).description(),
              "the test library libmorvane-absent.so.1 is missing or unusable (package libmorvane-test)");
}

}  // namespace
}  // namespace morvane
