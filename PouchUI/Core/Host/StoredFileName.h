#pragma once
// File names made from what a person stored (a title, a stored file's
// name) before they reach a path: no controls, no direction marks that
// make a name read backwards, no "/" or ":", no name longer than a file
// system takes (255 bytes, cut at a character boundary a person sees),
// and an extension only of ASCII letters and digits.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "model/FileInfo.h"

namespace morvane {

inline constexpr std::size_t maxFileNameBytes = 255;

// The suggested name of a saved copy of an item without a stored file
// name: the title without controls and direction marks, trimmed, "/" and
// ":" made "-", its first 120 characters, and ".txt".
std::string exportFileName(std::string_view title);

// A stored file's name cleaned the same way (without the cut to 120
// characters or the added extension) and cut to 255 bytes; empty when
// nothing is left. Used as the save panel's suggestion.
std::string cleanStoredFileName(std::string_view name);

// The extension of a stored file name when it is 1 to 16 ASCII letters or
// digits (as written, without the dot); else none.
std::optional<std::string> storedFileExtension(std::string_view name);

// The extension a preview file gets: the stored name's, else "txt".
std::string previewExtension(const std::optional<FileInfo>& file);

// The longest start of `text` of at most `maxBytes` UTF-8 bytes that ends
// at a boundary between characters a person sees.
std::string cutAtGrapheme(std::string_view text, std::size_t maxBytes);

}  // namespace morvane
