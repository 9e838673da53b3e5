// Readable dumps of the jobs file's records, for failure reports.
#pragma once

#include <string>

#include <fmt/format.h>

#include "store/job.h"

namespace tolm::fuzz {

inline std::string describe(const Job& j) {
    return fmt::format(
        "{{JobID {:?} VMName {:?} Schedule {:?} Time {:?} Day {:?} Date {:?} "
        "LastBackup {:?} Enabled {}}}",
        j.JobID, j.VMName, j.Schedule, j.Time, j.Day, j.Date, j.LastBackup, j.Enabled);
}

inline std::string describe(const JobsConfig& c) {
    std::string out = fmt::format("backupFolder {:?}, jobs ", c.config.BackupFolder);
    if (!c.Jobs) return out + "null";
    out += "[";
    for (const Job& j : *c.Jobs) out += "\n  " + describe(j);
    return out + "]";
}

}  // namespace tolm::fuzz
