// `tolm -keep N [-job <jobID>]`: how many complete backups retention keeps,
// as the default of all jobs ("keepBackups" in config) or for one job
// ("keep_backups").
#pragma once

#include <string>

#include "console/console_context.h"

namespace tolm {

// Sets the number from the text `count` (a whole number from 0; 0 keeps
// everything) for the job `jobID`, or for all jobs when `jobID` is empty,
// and saves the jobs file. Saved when stored; NotSaved when the number is
// invalid, the job does not exist, or the save failed or was refused; each
// with its console line.
ChangeOutcome setKeepBackups(ConsoleContext& ctx, const std::string& count,
                             const std::string& jobID);

}  // namespace tolm
