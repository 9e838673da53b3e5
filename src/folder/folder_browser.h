// The interactive backup folder browser of `tolm -bf`.
//
// Three nested levels: the drive list (browseAndSetBackupFolder), the folder
// walk (browseFoldersInPath) and the folder creation (createNewFolder). Each
// ends by an answer of the user or a folder that cannot be read. When the
// input ends, every answer reads as empty, and a level that would ask the
// same question again ends as if cancelled instead, so the dialogue always
// terminates.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "console/console_context.h"

namespace tolm {

// What browseFoldersInPath gives, with success, for a return to the drives.
inline constexpr const char* kGoBackToDrives = "GO_BACK_TO_DRIVES";

// NotSaved when the folder was chosen but its save failed or was refused;
// Saved after a stored change; Unchanged when cancelled or not accepted.
ChangeOutcome browseAndSetBackupFolder(ConsoleContext& ctx);

// One entry per drive root the context's lister reports, in its order: the
// root alone, or "<root> (Drive <letter>:)" when the drive query for the
// letter succeeds with output. A root without a letter (POSIX "/") is listed
// alone without a query.
std::vector<std::string> getAvailableDrives(ConsoleContext& ctx);

// The folder chosen (success), kGoBackToDrives (success), or nullopt for a
// cancel or a folder that could not be read.
std::optional<std::string> browseFoldersInPath(ConsoleContext& ctx, const std::string& basePath);

// Names of the sub-folders of `path`, sorted by name in byte order.
Result<std::vector<std::string>> listFoldersInDirectory(const std::string& path);

// The path of a folder created below `basePath` to use, or "" for none.
std::string createNewFolder(ConsoleContext& ctx, const std::string& basePath);

}  // namespace tolm
