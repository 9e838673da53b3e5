// Small text helpers shared by several subsystems.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolm {

// Leading and trailing white space removed.
std::string trimSpace(std::string_view s);

// Lower case over the full character set as far as it matters for matching
// ASCII words: A-Z, and the two non-ASCII letters whose lower case is ASCII
// (U+0130 to "i", U+212A KELVIN SIGN to "k"). Other bytes are kept.
std::string toLowerFull(std::string_view s);

// A signed decimal integer: optional "+" or "-", then one or more digits,
// nothing else, within the 64-bit range.
std::optional<int64_t> parseInt64(std::string_view s);

// The first blank-separated word of a line ("" for a blank line).
std::string firstWord(std::string_view line);

// UTF-8 text to a filesystem path and back, the same on every platform (on
// Windows a path built from a plain std::string would use the ANSI code page).
std::filesystem::path u8path(std::string_view utf8);
std::string pathString(const std::filesystem::path& p);

// `name` with every \ / : * ? " < > | removed: the cleaning of every folder
// name the system makes from outside text (export folders, new folders in the
// folder browser). The result never holds a path separator; it may be empty,
// "." or "..", so callers append to it or check it before using it alone.
std::string cleanFolderName(std::string_view name);

}  // namespace tolm
