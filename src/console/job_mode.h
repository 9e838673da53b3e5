// The backup mode of one job (jobs.cfg key "backup_mode"), and the view of
// one job that shows it.
#pragma once

#include <string>

#include "console/console_context.h"

namespace tolm {

// tolm -mode <offline|live|saved|checkpoint> -job <jobID>: stores the job's
// backup mode.
// `mode` must already be one of the words parseBackupMode takes.
ChangeOutcome setBackupMode(ConsoleContext& ctx, const std::string& jobID, const std::string& mode);

// tolm -job <jobID>: prints the job's fields, its backup mode among them.
// False when no job has this JobID.
bool showJob(ConsoleContext& ctx, const std::string& jobID);

}  // namespace tolm
