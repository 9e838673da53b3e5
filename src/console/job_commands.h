// Adding, editing and removing backup jobs at the console (`-add`, `-edit`,
// `-rm`).
//
// Each operation works on the context's store as loaded by the caller, asks
// its questions on the context's streams, saves the jobs file and ends with
// the service notice. A jobs file that exists but cannot be read or parsed is
// never overwritten: the operation says so in one console line before it asks
// anything and changes nothing. A failed save is reported on the console and
// is not followed by the service notice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "console/console_context.h"

namespace tolm {

// Each gives NotSaved when its save failed or was refused, Unchanged when it
// ended before a change (job not found, removal cancelled), Saved otherwise.
ChangeOutcome addVM(ConsoleContext& ctx, const std::string& vm);
ChangeOutcome editJob(ConsoleContext& ctx, const std::string& jobID);
ChangeOutcome rmVM(ConsoleContext& ctx, const std::string& jobID);

// The backup data of a VM: the folders directly below `backupFolder` that
// hold its backups, found by listing the folder (never by building a path
// from the VM name). They are the export folders of the VM by the name rule
// of backup/export_name.h ("<VM part>_YYYYMMDD_HHMMSS", with or without its
// "_<n>" suffix) and a folder named exactly "<VM part>", where the VM part is
// the VM name cleaned as for an export folder. A VM part of "", "." or ".."
// matches only its export folders. Only real folders count (no links, no
// files), and an export folder whose manifest names another VM does not. Sorted by name; empty when
// the backup folder is empty text or cannot be listed.
std::vector<std::string> findBackupData(const std::string& backupFolder, const std::string& vmName);

// The text shown for a VM's backup data: the backup folder joined with
// "<VM part>_YYYYMMDD_HHMMSS".
std::string backupDataPattern(const std::string& backupFolder, const std::string& vmName);

}  // namespace tolm
