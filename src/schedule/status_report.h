// The status report printed when the program runs without arguments outside
// the service framework: backups running in this process, the last jobs of
// the job list, and the enabled jobs still due today.
//
// It reads only this process's memory (activeJobs and the job list), never
// the running service, the jobs file or the log.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "backup/active_jobs.h"
#include "store/job.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

// Writes the report to `out`, reading the clock once.
void statusopt(std::ostream& out, const ActiveJobs& active, const JobStore& store, SystemTime now);
// The same over activeJobs(), jobStore() and the system clock.
void statusopt(std::ostream& out);

// "Active for HH:MM:SS" while the job's backup runs (hours not wrapped),
// "Completed" when LastBackup holds a time stamp, otherwise "Inactive".
std::string getStatus(const Job& job, const ActiveJobs& active, SystemTime now);
std::string getStatus(const Job& job);

// Copies of the enabled jobs, in list order, whose time of day lies strictly
// after `now` today, at most `count` of them. Kind, Day and Date play no
// part; jobs whose Time does not read are left out without a message.
std::vector<Job> getNextScheduledJobs(const std::vector<Job>& jobList, int count, SystemTime now);
std::vector<Job> getNextScheduledJobs(int count);

}  // namespace tolm
