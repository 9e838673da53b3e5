// `tolm -restore <jobID>`: a VM back from a backup, as a copy with a new ID,
// never in place.
//
// The restore reads the backup and never changes it: Hyper-V copies the
// export's files into the destination (Import-VM of a copy with a new ID,
// from Compare-VM's report) and registers the copy; the copy is then renamed
// and left Off. Before any change it refuses when a VM of the target name
// exists, when a destination folder holds anything (or is a link or a file),
// or when the backup's verification (backup_verify.h) finds it not
// restorable; a network adapter whose virtual switch this host lacks is the
// one incompatibility it resolves, by disconnecting the adapter. A restore
// that fails after the import removes the VM it registered and the files
// it copied, and says so.
#pragma once

#include <string>

#include "backup/backup_engine.h"
#include "backup/backup_verify.h"

namespace tolm {

struct RestoreRequest {
    std::string jobID;
    std::string from;     // an export folder; empty: the job's newest complete backup
    std::string as;       // the restored VM's name; empty: the job's VM name
    std::string to;       // the destination folder; empty: below the host's default folders
    bool dryRun = false;  // print the plan and Compare-VM's report, change nothing
};

// Runs the restore (or its plan) and prints, logs and, once a VM is
// restored, reports it (event kBackupRestored). The exit status: 0 when the
// VM was restored (or, with dryRun, would be), 1 otherwise.
int restoreBackup(const BackupEngine& engine, const RestoreRequest& request,
                  const ExportFileCheck& checkFiles = checkExportFiles);

}  // namespace tolm
