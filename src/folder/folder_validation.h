// Checking a candidate backup folder and making it the backup root.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>

#include "console/console_context.h"

namespace tolm {

// True when `path` exists and a test file ("tolm_write_test.tmp") can be
// written into it; the test file is removed again. Reports on `out` only.
bool performFinalValidation(const std::string& path, std::ostream& out);

// True when `path` (made absolute against the working folder) exists, or its
// parent exists and it could be created, and a test file
// ("test_write_permissions.tmp") can be written into it. Reports on `out`
// only.
bool validateBackupPath(const std::string& path, std::ostream& out);

// Validates `path` and stores it, exactly as passed, as the backup folder,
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
