#include "backup/backup_mode.h"

#include <fmt/format.h>

namespace tolm {

Result<BackupMode> parseBackupMode(const std::optional<std::string>& text) {
    if (!text) return BackupMode::Offline;
    for (BackupMode mode :
         {BackupMode::Offline, BackupMode::Live, BackupMode::Saved, BackupMode::Checkpoint})
        if (*text == backupModeName(mode)) return mode;
    return failf("unknown backup mode '{}' (offline, live, saved or checkpoint)", *text);
}

std::string_view backupModeName(BackupMode mode) {
    switch (mode) {
        case BackupMode::Live:
            return "live";
        case BackupMode::Saved:
            return "saved";
        case BackupMode::Checkpoint:
            return "checkpoint";
        case BackupMode::Offline:
            break;
    }
    return "offline";
}

}  // namespace tolm
