#pragma once
// What the save and open dialogs say, in the app's language: the title, the
// labels and buttons the dialog is given, its one file-type entry, and the
// question asked before a save replaces what is already at the chosen path.
// The dialog takes these over the toolkit's own texts, so they read in the
// app's language whether or not the toolkit has a translation installed.

#include <filesystem>
#include <optional>
#include <string>

#include "model/Language.h"

namespace morvane {

struct FileDialogTexts {
    enum class Purpose { saveCopy, addFile };

    std::string title;
    std::string lookIn;
    std::string fileName;
    std::string fileType;
    std::string accept;  // Save, or Open
    std::string reject;
    std::string allFiles;  // the file-type entry, with its pattern

    static FileDialogTexts of(Purpose purpose, Language language);
};

struct ReplaceQuestion {
    std::string title;
    std::string body;
    std::string replace;
    std::string cancel;
};

// The question before a save replaces `chosen`: none when nothing is there
// or a folder is (the dialog opens a folder instead of saving over it);
// else asked with the entry's name, cleaned of control and direction
// characters and cut to keep the title within a line.
std::optional<ReplaceQuestion> replaceQuestion(const std::filesystem::path& chosen, Language language);

}  // namespace morvane
