// The save and open dialogs' words and the replace question.

#include "PouchUI/Core/Host/FileDialogTexts.h"

#include <system_error>

#include "PouchUI/Core/Words/Words.h"

namespace morvane {

namespace {

// A title longer than this many characters has its name cut.
constexpr std::size_t kTitleLimit = 60;
// The body has room for a longer name.
constexpr std::size_t kBodyLimit = 160;

}  // namespace

FileDialogTexts FileDialogTexts::of(Purpose purpose, Language language) {
    const Words words(language);
    FileDialogTexts texts;
    const bool saving = purpose == Purpose::saveCopy;
    texts.title = words.t(saving ? WordKey::saveCopyTitle : WordKey::fileAddTitle);
    texts.lookIn = words.t(WordKey::fileLookIn);
    texts.fileName = words.t(WordKey::fileName);
    texts.fileType = words.t(WordKey::fileType);
    texts.accept = words.t(saving ? WordKey::fileSave : WordKey::fileOpen);
    texts.reject = words.t(WordKey::fileCancel);
    texts.allFiles = words.t(WordKey::fileAllFiles);
    return texts;
}

std::optional<ReplaceQuestion> replaceQuestion(const std::filesystem::path& chosen, Language language) {
    std::error_code ec;
    // A link counts as what it names when that is a folder; a link to
    // anything else, or to nothing, is an entry the save would meet.
    if (std::filesystem::is_directory(chosen, ec)) return std::nullopt;
    const std::filesystem::file_status entry = std::filesystem::symlink_status(chosen, ec);
    if (ec || !std::filesystem::exists(entry)) return std::nullopt;
    const Words words(language);
    const std::string name = chosen.filename().string();
    return ReplaceQuestion{words.reason(WordKey::fileReplaceTitle, name, kTitleLimit),
                           words.reason(WordKey::fileReplaceBody, name, kBodyLimit), words.t(WordKey::fileReplace),
                           words.t(WordKey::fileCancel)};
}

}  // namespace morvane
