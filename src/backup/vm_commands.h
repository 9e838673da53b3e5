// The PowerShell probe, the console listing of the host's VMs, and starting
// one VM.
#pragma once

#include <string>

#include "backup/backup_engine.h"
#include "base/error.h"

namespace tolm {

// Runs every probe script (the VM list). True when all succeeded. On the first
// failure it logs and prints what failed and returns false; the caller then
// ends the process with status 1.
bool validatePowerShellCommands(const BackupEngine& engine);
bool validatePowerShellCommands();  // default engine

// What the check of PowerShell and Hyper-V says when a probe script failed:
// the log line, and the console's text with its hint (the console's check
// prints both; the service's start-up check prints only a failure for good).
void logFailedProbe(const std::string& command, const PowerShellRun& r);
void printFailedProbe(const BackupEngine& engine, const std::string& command,
                      const PowerShellRun& r);

// Prints the host's VM names as PowerShell gave them, or a short notice when
// the listing failed (details in the log).
void listVMs(const BackupEngine& engine);
void listVMs();  // default engine

// Starts `vm` and, on success, pauses engine.timings.startPause before it
// returns. The failure (Unavailable) names the VM only; its cause is logged
// and kept in the error's reason (failureReason). The script and the pause end early
// when engine.cancel is cancelled (a caller that must not be cut short passes
// an engine without it).
Status startVM(const BackupEngine& engine, const std::string& vm);

}  // namespace tolm
