// What each recognised script does to the simulated host, and what it
// prints: standard output and error text in PowerShell's shape, with \r\n
// line ends.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sim_script.h"

namespace hvsim {

// Runs `script` (parsed from `text`) against the host in `folder` and gives
// the exit status. Throws HostError when the state folder cannot be used.
int runScript(const Script& script, std::string_view text, const std::filesystem::path& folder);

// The folder name Export-VM uses for a VM: \ / : * ? " < > | become _.
std::string exportFolderName(std::string_view vm);

// A PowerShell error record as the console host prints it.
struct ErrorRecord {
    std::string cmdlet;      // "Get-VM"; empty for a script's own throw
    std::string message;     // may hold line breaks
    std::size_t offset = 0;  // byte offset in the script of the failing part
    std::size_t length = 1;  // its length in bytes
    std::string category;
    std::string errorId;
};
std::string renderError(std::string_view script, const ErrorRecord& record);

}  // namespace hvsim
