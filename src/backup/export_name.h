// The names of export folders: the one rule that export, retention, the
// free-space check and the removal of a job's backup data all follow.
//
// An export folder lies directly below the backup folder and is named
// "<VM part>_<YYYYMMDD_HHMMSS>", the VM part being cleanFolderName(VM) and
// the stamp the local time at the start of the export. When a folder of that
// name exists already (two VMs whose names clean alike, started in the same
// second), the export takes the first free name of "<name>_2", "<name>_3",
// ... up to "<name>_<kMaxExportFolderNumber>".
#pragma once

#include <string>
#include <string_view>

#include "util/time_format.h"

namespace tolm {

inline constexpr int kMaxExportFolderNumber = 99;

// The name of the `number`th export folder of `vm` for a start at `t`:
// number 1 has no suffix, 2 and above add "_<number>".
std::string exportFolderName(std::string_view vm, SystemTime t, int number = 1);

// True when `name` is the name of an export folder of a VM whose cleaned
// name is `vmPart` (with or without the suffix). An empty `vmPart` (a VM
// name of separators only) matches "_<YYYYMMDD_HHMMSS>" and its suffixes.
bool isExportFolderName(std::string_view name, std::string_view vmPart);

}  // namespace tolm
