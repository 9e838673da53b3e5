// How a job's backup treats a running VM (the job key "backup_mode").
//
//   offline  shut the VM down, export it, start it again (the default)
//   live     export the running VM from a production (application-consistent)
//            checkpoint; it is never shut down or started
//   saved    save the VM's memory, export it, start it again: the guest
//            resumes where it was and needs no shutdown
//   checkpoint  shut the VM down, take a checkpoint of it while it is off
//            and start it again at once, all in one script; then export the
//            checkpoint while the VM runs and remove it. As consistent as
//            offline, with an outage that does not grow with the VM's size
//
// A VM that is off is backed up the offline way in every mode; one that is
// saved, paused or changing state is exported as it is (vm_state.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolm {

enum class BackupMode { Offline, Live, Saved, Checkpoint };

// The mode a job's "backup_mode" text names; absent means offline. Any other
// text is refused: "unknown backup mode '<text>' (offline, live, saved or checkpoint)".
Result<BackupMode> parseBackupMode(const std::optional<std::string>& text);

// "offline", "live", "saved", "checkpoint".
std::string_view backupModeName(BackupMode mode);

}  // namespace tolm
