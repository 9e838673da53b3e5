// Checking a candidate backup folder and making it the backup root.
#pragma once

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "console/console_context.h"

namespace tolm {

// True when `path` exists and a test file ("tolm_write_test.tmp") can be
// written into it; the test file is removed again. Reports on `out` only.
bool performFinalValidation(const std::string& path, std::ostream& out);

// The absolute form of `path` (made absolute against the working folder) when
// it exists, or its parent exists and it could be created, and a test file
// ("test_write_permissions.tmp") can be written into it; nullopt otherwise.
// Reports on `out` only.
std::optional<std::string> validateBackupPath(const std::string& path, std::ostream& out);

// Validates `path` and stores the absolute path it validated as the backup
// folder (a relative path would mean another folder to a process with
// another working folder, such as the service),
// saves the jobs file and shows the service notice. A failed validation or
// save leaves the backup folder as it was. A jobs file that exists but cannot
// be read or parsed is never overwritten: nothing is validated or changed and
// one console line says so. Gives NotSaved for a failed or refused save,
// Unchanged when the path was not accepted.
ChangeOutcome setBackupFolder(ConsoleContext& ctx, const std::string& path);

// The folder that holds `p`: its directory part, with trailing separators of
// `p` ignored. A root ("/", "C:\", a share root "\\Server\Share") is its own
// parent; so is ".", the parent of a relative name without folders.
std::filesystem::path parentOf(const std::filesystem::path& p);
// True when parentOf(p) names `p` itself.
bool isOwnParent(const std::filesystem::path& p);

}  // namespace tolm
