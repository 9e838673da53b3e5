// Exporting one VM into a new folder below the backup folder, and the layout
// of that folder.
//
// Layout: every export gets a folder of its own directly below the backup
// folder, named by the rule of backup/export_name.h: "<VM part>_<YYYYMMDD_HHMMSS>"
// (local time at the start of the export), or with a "_<n>" suffix when that
// name is taken. The folder is created by the export itself, exclusively:
// nothing is ever exported into a folder that was there before. Nothing here
// removes or reuses earlier folders, and a failed export leaves its folder
// and whatever was written into it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "backup/backup_engine.h"
#include "backup/backup_progress.h"
#include "base/error.h"
#include "util/time_format.h"

namespace tolm {

// The export folder of `vm` for an export starting at `t`: `backupFolder`
// joined with exportFolderName(vm, t, number), in normal form with native
// separators. Its parent is always the backup folder (in normal form): the
// time-stamp suffix keeps the last element from being "." or "..".
std::string exportFolderPath(const std::string& backupFolder, const std::string& vm, SystemTime t,
                             int number = 1);

// Creates `backupFolder` when missing, then the first export folder of `vm`
// for `t` whose name is free (exportFolderPath with number 1, 2, ...), each
// with one exclusive mkdir. Its path; fails when the backup folder cannot be
// created, a mkdir fails for another reason than a taken name, or every
// name up to kMaxExportFolderNumber is taken.
Result<std::string> createExportFolder(const std::string& backupFolder, const std::string& vm,
                                       SystemTime t);

struct ExportResult {
    int64_t size = 0;                      // bytes of all non-directory entries below the folder
    std::chrono::nanoseconds duration{0};  // export script, wait and size count
};

// Exports `vm` (already off) into a new export folder below
// engine.store.backupRoot(), read once. Failures name the VM or the path
// only; their cause is logged here.
// `progress`, when given, is told the export folder as soon as it exists.
// `folder`, when given, receives the export folder's path as soon as it is
// created (also on a later failure); it stays as it is when no folder could
// be created. When engine.cancel is cancelled, the export
// script is ended and the waits cut short, and the run fails; the folder
// stays as it is.
// `jobID`, when not empty, marks the folder as that job's export (the
// manifest of retention.h) as soon as this call has created it; the
// manifest is not counted in the size and not taken for the export's
// content by the wait.
// `live`: `vm` is running and is exported from a production checkpoint
// (scripts::exportVMLive); a failed export script fails with "the live
// export of VM '<vm>' failed: <PowerShell's error message>".
// `checkpoint`, when not empty: `vm` is running and its checkpoint of that
// name is exported (scripts::exportCheckpoint) in the same layout; a failed
// export script fails with "failed to export checkpoint '<name>' of VM:
// <vm>", PowerShell's reason kept in the error's reason.
Result<ExportResult> copyVMFilesToBackup(const BackupEngine& engine, const std::string& vm,
                                         ProgressTicker* progress = nullptr,
                                         std::string* folder = nullptr,
                                         const std::string& jobID = {}, bool live = false,
                                         const std::string& checkpoint = {});

// The message of the first PowerShell error record in `output`, on one line
// (errorRecordMessage of powershell.h).
std::string powerShellErrorText(const std::string& output);

// Lists `backupPath` at once, then every timings.exportTick, until it has at
// least one entry besides the manifest of retention.h (success) or
// timings.exportDeadline has passed (failure "export timed out for path:
// ..."). A listing that fails is logged and retried at the next tick. A
// cancelled `cancel` ends the wait with the failure "export cancelled".
Status waitForExportCompletion(const std::string& backupPath, const BackupTimings& timings = {},
                               const CancelToken* cancel = nullptr);

// Sum of the sizes of every entry below `path` (the root included) that is
// not a directory: platform::treeSize. The entries are walked in the order
// the file system lists them, not sorted. Links are never followed: a
// symbolic link counts its own size (POSIX: the length of its target text;
// Windows: what the listing gives for the reparse point, normally 0), so a
// link to a folder counts none of the folder; pipes, sockets and devices
// count 0. The first entry or folder that cannot be read ends the walk with
// the error "cannot read <path>: <reason>".
Result<int64_t> calculateDirectorySize(const std::string& path);

}  // namespace tolm
