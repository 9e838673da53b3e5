// The console dialogue that enables a job and fills its schedule.
#pragma once

#include <istream>
#include <ostream>

#include "store/job.h"

namespace tolm {

// Asks whether `job` is enabled and for its schedule, and writes the answers
// into Enabled, Schedule, Time, Day and Date (cleared first). JobID, VMName
// and LastBackup are never changed. Any invalid answer ends the dialogue at
// once with the job disabled; so does the end of input, which reads as empty
// answers. The caller saves the job.
void editSchedule(Job& job, std::istream& in, std::ostream& out);

}  // namespace tolm
