// The PowerShell scripts the system sends to `powershell -Command`. Every VM
// name and path enters a script only as a PowerShell verbatim string
// (psQuote), and VM names additionally pass through
// [WildcardPattern]::Escape, because the Hyper-V cmdlets read -Name as a
// wildcard pattern: a job for a VM named "Web*" must never stop every VM
// whose name starts with "Web".
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tolm::scripts {

// 'text' with every single-quote character doubled. PowerShell takes U+0027
// and the typographic quotes U+2018, U+2019, U+201A and U+201B as single
// quotes, so all of them are doubled.
std::string psQuote(std::string_view text);

// The -Name argument for a VM: ([WildcardPattern]::Escape('name')).
std::string vmNameArg(std::string_view vm);

std::string stateQuery(std::string_view vm);
std::string shutdown(std::string_view vm);
// Loops while the VM is neither Off nor OffCritical (off, with its health
// not OK), checking every 5 seconds, and fails once `bound` has passed
// without the VM turning off.
std::string waitUntilOff(std::string_view vm, std::chrono::seconds bound);
std::string exportVM(std::string_view vm, std::string_view path);
// The export of a running VM from a production (application-consistent)
// checkpoint: the VM keeps running. Fails when the checkpoint cannot be made.
std::string exportVMLive(std::string_view vm, std::string_view path);
// Saves the VM's memory and stops it; Start-VM resumes it where it was.
std::string saveVM(std::string_view vm);

// The checkpoint backup mode (backup_mode.h). Checkpoint names enter -Name
// arguments through [WildcardPattern]::Escape as VM names do.
//
// The names of the VM's checkpoints, one a line.
std::string listCheckpoints(std::string_view vm);
// The whole outage of a checkpoint backup in one script, so that no start of
// PowerShell falls inside it: Stop-VM, the wait until the VM is Off or
// OffCritical (checking every second, failing once `bound` has passed), and
// Checkpoint-VM with the name `checkpoint`; then, on every way out, Start-VM
// when the VM is Off or OffCritical. Every error ends the script, as a
// thrown "The <step> failed: <PowerShell's message>", the step being one of
// kOutageSteps.
std::string checkpointOutage(std::string_view vm, std::string_view checkpoint,
                             std::chrono::seconds bound);
// The steps of checkpointOutage, as its errors name them.
inline constexpr std::string_view kOutageSteps[] = {"shutdown", "wait until off", "checkpoint",
                                                    "start"};
// The checkpoint exported into `path`, in Export-VM's layout.
std::string exportCheckpoint(std::string_view vm, std::string_view checkpoint,
                             std::string_view path);
std::string removeCheckpoint(std::string_view vm, std::string_view checkpoint);
std::string startVM(std::string_view vm);
std::string vmList();
std::string driveQuery(char letter);

}  // namespace tolm::scripts
