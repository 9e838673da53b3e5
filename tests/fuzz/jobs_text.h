// Readable dumps of the jobs file's records, for failure reports.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "store/job.h"

namespace tolm::fuzz {

// An optional setting: its value, or "-" when it is absent.
template <class T>
std::string optional(const std::optional<T>& v) {
    if (!v) return "-";
    if constexpr (std::is_same_v<T, std::string>)
        return fmt::format("{:?}", *v);
    else
        return fmt::format("{}", *v);
}

inline std::string describe(const Job& j) {
    return fmt::format(
        "{{JobID {:?} VMName {:?} Schedule {:?} Time {:?} Day {:?} Date {:?} "
        "LastBackup {:?} Enabled {} KeepBackups {} BackupMode {} LastFailure {} "
        "VerifyBackups {}}}",
        j.JobID, j.VMName, j.Schedule, j.Time, j.Day, j.Date, j.LastBackup, j.Enabled,
        optional(j.KeepBackups), optional(j.BackupMode), optional(j.LastFailure),
        optional(j.VerifyBackups));
}

inline std::string describe(const JobsConfig& c) {
    std::string out =
        fmt::format("backupFolder {:?}, keepBackups {}, catchUpMissed {}, verifyBackups {}, jobs ",
                    c.config.BackupFolder, optional(c.config.KeepBackups),
                    optional(c.config.CatchUpMissed), optional(c.config.VerifyBackups));
    if (!c.Jobs) return out + "null";
    out += "[";
    for (const Job& j : *c.Jobs) out += "\n  " + describe(j);
    return out + "]";
}

}  // namespace tolm::fuzz
