// The scripts of a backup's verification and restore: Get-VMHost's default
// folders, Test-VHD, Compare-VM, Import-VM of a copy with a new ID (with the
// adapters of missing switches disconnected), Rename-VM, Remove-VM and the
// count of VMs of a name. README.md in this folder documents them and the
// host.json members they use (switches, default folders, configuration
// versions).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "sim_host.h"

namespace hvsim {

enum class RestoreKind { VMHost, TestVhd, Compare, Import, Rename, Remove, Count };

struct RestoreScript {
    RestoreKind kind = RestoreKind::VMHost;
    std::string path;          // the configuration file (Compare, Import) or the disk (TestVhd)
    bool destination = false;  // Compare: the destination folders were given
    std::string vmPath;        // -VirtualMachinePath (also the checkpoint and paging folder)
    std::string vhdPath;       // -VhdDestinationPath
    std::string id;            // Rename, Remove: the VM's ID
    std::string name;          // Rename: the new name; Count: the name
};

// The script's meaning, or nullopt when it is none of these shapes.
std::optional<RestoreScript> parseRestoreScript(std::string_view text);

// Runs it against the host in `folder` and gives the exit status. Throws
// HostError when the state folder cannot be used.
int runRestoreScript(const RestoreScript& script, std::string_view text,
                     const std::filesystem::path& folder);

// The failure commands of these scripts: vmhost, test_vhd, compare, import,
// rename, remove, count.
bool isRestoreCommand(std::string_view command);
inline constexpr std::string_view kRestoreCommandList =
    "vmhost, test_vhd, compare, import, rename, remove, count";

// Checks the host.json members of these scripts; throws HostError.
void validateRestoreMembers(const Json& doc);

// The lines Export-VM writes into the configuration file for `vm`: the
// switch its network adapter is connected to and its configuration version.
std::string exportedConfigLines(const Json& vm);

}  // namespace hvsim
