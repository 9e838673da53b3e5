#include "backup/backup_engine.h"

#include <iostream>

namespace tolm {

BackupEngine defaultBackupEngine() {
    return defaultBackupEngine(jobStore());
}

BackupEngine defaultBackupEngine(JobStore& store) {
    return BackupEngine{
        systemPowerShell(), store, activeJobs(), std::cout, &std::chrono::system_clock::now,
        BackupTimings{}};
}

}  // namespace tolm
