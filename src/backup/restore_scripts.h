// The PowerShell scripts of the verification and the restore of a backup.
// They keep the quoting rules of scripts.h: every path and VM name enters a
// script only as a verbatim string (psQuote), and a parameter that Hyper-V
// reads as a wildcard pattern (Get-VM -Name, Test-VHD -Path) gets it through
// [WildcardPattern]::Escape.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolm::scripts {

// The host's default folders for virtual machines and virtual hard disks,
// one a line, in that order.
std::string vmHostPaths();

// "True" when the virtual hard disk at `path` (and the chain it starts) is
// usable; an error record or "False" when it is not.
std::string testVHD(std::string_view path);

// Where a restore puts the VM's files: its configuration, checkpoints and
// smart paging file below `vmPath`, its virtual hard disks into `vhdPath`.
struct RestoreDestination {
    std::string vmPath;
    std::string vhdPath;
};

// Compare-VM against the exported configuration file `config`, for a copy
// with a new ID (which registers nothing), into `to` or, without it, the
// host's default folders. Prints each incompatibility of the report on a
// line of its own: its MessageId, a blank and its message, white space
// folded to single blanks.
std::string compareVM(std::string_view config, const std::optional<RestoreDestination>& to);

// The restore's import: the same Compare-VM report, every network adapter
// whose virtual switch this host lacks (MessageId 33012) disconnected, then
// Import-VM of a copy with a new ID into `to` from that report, stopping at
// the first error. Prints the new VM's ID. Any other incompatibility left in
// the report makes Import-VM fail before it copies anything.
std::string importVMCopy(std::string_view config, const RestoreDestination& to);

// Renames the VM whose ID is `id` to `name`.
std::string renameVM(std::string_view id, std::string_view name);

// Removes the VM whose ID is `id` from the host (its files stay).
std::string removeVM(std::string_view id);

// The number of VMs named `name` exactly (without regard to case, as
// Hyper-V compares names); 0 when there is none.
std::string vmNameCount(std::string_view name);

// The MessageId of Compare-VM's incompatibility "Could not find Ethernet
// switch": a network adapter connected to a switch this host lacks.
inline constexpr std::string_view kMissingSwitchMessageId = "33012";

}  // namespace tolm::scripts
