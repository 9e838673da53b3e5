// Whether a backup can be restored on this host: its files against its
// manifest, Test-VHD on each virtual disk, and Compare-VM against its
// configuration for a copy with a new ID (which registers nothing). The
// checks run cheapest first; a check that fails leaves the later ones
// skipped, since they would only repeat the damage in other words.
//
// An export to verify is found as retention finds its own (retention.h),
// without ever following a link: a real folder directly below the backup
// folder, named as the job's VM's exports are, holding a manifest that is a
// regular file, names the job's VM and JobID and is complete. Whether its
// files match the manifest is the first check, not a condition of finding
// it: a damaged backup is reported, never passed over for an older one.
// An export folder given by the user (-from) is opened the same way below
// its parent: a link in its place is refused, and it must hold a complete
// manifest of the job's VM.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "backup/backup_engine.h"
#include "backup/export_check.h"
#include "backup/restore_scripts.h"
#include "backup/retention.h"
#include "base/error.h"
#include "platform/folder_tree.h"
#include "store/job.h"

namespace tolm {

// An export chosen for verification or restore, held open while it is used.
struct ChosenExport {
    platform::OpenFolder folder;
    std::string path;  // its full path
    Manifest manifest;
};

// The job's newest complete backup below `backupRoot` (manifest start time,
// then folder name), or the export folder `from` when it is not empty.
Result<ChosenExport> chooseExport(const std::string& backupRoot, const Job& job,
                                  const std::string& from);

enum class CheckStatus { Passed, Failed, Skipped };

// One problem a check found: the file or setting it concerns, and what is
// wrong with it.
struct VerifyProblem {
    std::string subject;
    std::string text;
    bool operator==(const VerifyProblem&) const = default;
};

struct CheckResult {
    CheckStatus outcome = CheckStatus::Skipped;
    std::string summary;  // what passed, or why the check was skipped
    std::vector<VerifyProblem> problems;
};

// One incompatibility of Compare-VM's report.
struct Incompatibility {
    std::string messageId;
    std::string message;
    bool operator==(const Incompatibility&) const = default;
};

// Reads Compare-VM's report as compareVM prints it: "<MessageId> <message>"
// a line; blank lines are left out.
std::vector<Incompatibility> parseIncompatibilities(const std::string& output);

// True when a restore resolves it: a network adapter whose virtual switch
// this host lacks is disconnected.
bool resolvedByRestore(const Incompatibility& incompatibility);

enum class Verdict { Restorable, RestorableAfterChanges, NotRestorable };

// "restorable", "restorable after changes", "not restorable".
const char* verdictText(Verdict verdict);

struct Verification {
    CheckResult files;
    CheckResult disks;
    CheckResult compare;
    std::vector<Incompatibility> incompatibilities;
    std::string configFile;         // full path of the exported configuration
    std::vector<std::string> vhds;  // full paths of the virtual disks
    Verdict verdict = Verdict::NotRestorable;
};

// The verdict of three checks: not restorable when a check failed or was
// skipped, or when an incompatibility is one a restore does not resolve;
// restorable after changes when every incompatibility is resolved by the
// restore; else restorable.
Verdict verdictOf(const CheckResult& files, const CheckResult& disks, const CheckResult& compare,
                  const std::vector<Incompatibility>& incompatibilities);

// The file check: checkExportFiles in the shipped program.
using ExportFileCheck = std::function<Result<std::vector<ExportFileProblem>>(
    const platform::OpenFolder& folder, const Manifest& manifest, const CancelToken* cancel)>;

// Runs the three checks on `chosen`. `to`: the restore's destination for
// Compare-VM; without it the host's default folders.
Verification verifyExport(const BackupEngine& engine, const ChosenExport& chosen,
                          const std::optional<scripts::RestoreDestination>& to = std::nullopt,
                          const ExportFileCheck& checkFiles = checkExportFiles);

// Each check and each problem, then the verdict, one a line.
void printVerification(std::ostream& out, const Verification& v);

// The whole of `tolm -verify <jobID> [-from <folder>]`: chooses the export,
// verifies it, prints and logs each check and the verdict. The exit status:
// 0 for restorable and restorable after changes, 1 for everything else (no
// such job, no backup, not restorable).
int verifyBackup(const BackupEngine& engine, const std::string& jobID, const std::string& from,
                 const ExportFileCheck& checkFiles = checkExportFiles);

// The verification after a backup of `job` into `exportFolder`: logs each
// check and writes event kBackupVerified, or kBackupVerificationFailed (an
// error naming the backup, each problem and the log file). `checksumError`:
// the run could not record every checksum, which fails the verification
// without further checks. Fails when the backup is not restorable; the
// backup itself stays made.
Status verifyAfterBackup(const BackupEngine& engine, const Job& job,
                         const std::string& exportFolder,
                         const ExportFileCheck& checkFiles = checkExportFiles,
                         const std::optional<Error>& checksumError = std::nullopt);

// The service's verifier (BackupEngine::verifyBackup): verifyAfterBackup of
// the backup just made, its files checked against the manifest by presence
// and size (the run has just recorded their checksums from these very
// files).
Status verifyMadeBackup(const BackupEngine& engine, const MadeBackup& made);

}  // namespace tolm
