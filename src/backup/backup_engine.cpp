#include "backup/backup_engine.h"

#include <iostream>

namespace tolm {

BackupEngine defaultBackupEngine() {
    return BackupEngine{
        systemPowerShell(), jobStore(), activeJobs(), std::cout, &std::chrono::system_clock::now,
        BackupTimings{}};
}

}  // namespace tolm
