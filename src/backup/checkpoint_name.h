// The names of the checkpoints a checkpoint backup takes (backup_mode.h):
// "tolm-backup-<JobID>-<YYYYMMDD_HHMMSS>", the local time of the run. The
// fixed prefix and the JobID tell a checkpoint that an earlier run of the
// same job left behind (a crash, a stop) from every other checkpoint of the
// VM, which a run never touches.
#pragma once

#include <string>
#include <string_view>

#include "util/time_format.h"

namespace tolm {

inline constexpr std::string_view kCheckpointPrefix = "tolm-backup-";

// The checkpoint name of job `jobID`'s run at `t`.
std::string checkpointName(std::string_view jobID, SystemTime t);

// True when `name` is exactly a checkpoint name of job `jobID` for some
// time: the prefix, the JobID, "-" and a "YYYYMMDD_HHMMSS" stamp, nothing
// before or after, compared byte for byte. A checkpoint of job "1" is never
// taken for one of job "12" or "1-2", nor the other way round.
bool isJobCheckpoint(std::string_view name, std::string_view jobID);

}  // namespace tolm
