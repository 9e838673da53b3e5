// The check before a backup's shutdown that the export can fit: a backup
// that cannot fit would take the VM down for nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "backup/backup_engine.h"
#include "base/error.h"
#include "store/job.h"

namespace tolm {

// Free bytes on the volume of a folder (platform::freeSpace).
using FreeSpaceQuery = std::function<Result<std::uint64_t>(const std::string& folder)>;

// The room an export of a VM whose last complete backup had `lastSize` bytes
// is taken to need: that size plus a tenth, for growth since then.
std::uint64_t spaceNeeded(std::uint64_t lastSize);

// Fails with "not enough free space in the backup folder <folder>: <needed>
// needed, <free> free" when the volume of `backupRoot` has less than
// spaceNeeded(*lastSize). An unknown size, or free space that cannot be
// read, passes (logged): the run goes on as it would without the check.
Status checkSpaceFor(const std::string& vm, const std::string& backupRoot,
                     std::optional<std::int64_t> lastSize, const FreeSpaceQuery& freeSpace);

// The check for a run of `job`: the size of its newest complete backup
// below engine.store.backupRoot() (from the manifests), the free space from
// the platform.
Status checkSpaceBeforeShutdown(const BackupEngine& engine, const Job& job);

}  // namespace tolm
