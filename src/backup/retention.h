// Which export folders are this system's own, and the pruning of old ones.
//
// Every export folder a backup run creates gets a manifest file (kManifestName)
// at once, naming the VM, the JobID and the start time; at the run's success
// the manifest is completed with the end time, the export's size and its
// files with their sizes. A folder counts as a backup of a job only when all
// of this holds:
//   - it lies directly below the backup folder, is a real folder (no link),
//     and is named "<cleanFolderName(VM)>_<YYYYMMDD_HHMMSS>";
//   - it holds a manifest that is a regular file (no link) and reads;
//   - the manifest's VM name equals the job's VM name exactly (two VM names
//     can clean to the same folder name) and its JobID is the job's.
// Nothing else is ever deleted: folders from before manifests existed, of
// other VMs or jobs, or with a damaged manifest stay as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/backup_engine.h"
#include "base/error.h"
#include "platform/folder_tree.h"
#include "store/job.h"
#include "util/time_format.h"

namespace tolm {

// The manifest's file name inside an export folder, beside the VM's folder.
inline constexpr std::string_view kManifestName = "tolm-backup.json";
// A manifest lists a few dozen files: a larger file is no manifest of ours.
inline constexpr std::size_t kManifestCap = std::size_t{1} << 20;

// The "outcome" of a run that ended without success after creating its
// export folder, and of an export whose deletion retention has begun.
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCancelled = "cancelled";
inline constexpr std::string_view kOutcomePruning = "pruning";

struct ManifestFile {
    std::string path;  // relative to the export folder, '/' separated
    std::int64_t size = 0;
    // Recorded when the job verifies its backups ("sha256" in the manifest,
    // 64 hexadecimal digits); absent in manifests of jobs that do not.
    std::optional<platform::Sha256Digest> sha256;
    bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
    std::string vm;
    std::string jobID;
    std::int64_t startedUnix = 0;  // seconds since 1970 (UTC): orders the backups
    std::string started;           // local "YYYY-MM-DD HH:MM:SS", for people
    bool complete = false;
    std::string completed;  // local time stamp; empty while incomplete
    std::int64_t size = 0;  // the export's size in bytes, the manifest left out
    std::vector<ManifestFile> files;
    // Empty while the run goes on, after its success, and in manifests
    // written before outcomes were recorded; else one of the kOutcome* texts.
    std::string outcome;
    bool operator==(const Manifest&) const = default;
};

std::string manifestText(const Manifest& m);
// Fails on anything that is not a manifest this system writes.
Result<Manifest> parseManifest(std::string_view text);

// Writes the manifest of a run that has just created `exportFolder`. Fails
// when a manifest is already there.
Status markExportStarted(const std::string& exportFolder, const std::string& vm,
                         const std::string& jobID, SystemTime started);

// Completes the manifest of `exportFolder`: the end time, the folder's files
// (the manifest itself left out, links listed with their own size, never
// followed) and their sum as the size; a sum other than `size` (the run's
// own count) is logged. Keeps VM, JobID and start from the manifest the run
// wrote; fails when there is none or it names another VM or job.
Status markExportComplete(const std::string& exportFolder, const std::string& vm,
                          const std::string& jobID, SystemTime completed, std::int64_t size);

// What the recording of checksums found: each file that could not be
// hashed, as "<path>: <reason>". Such a file is listed in the manifest
// without a checksum.
struct ChecksumRecord {
    const CancelToken* cancel = nullptr;  // the service's stop ends the hashing
    std::vector<std::string> failures;
    bool cancelled = false;
};

// markExportComplete, and each file's SHA-256 recorded beside its size
// (read below the export folder, never through a link; a link or anything
// else that is not a regular file has none). Failures to hash go to
// `record`; the manifest is completed all the same.
Status markExportComplete(const std::string& exportFolder, const std::string& vm,
                          const std::string& jobID, SystemTime completed, std::int64_t size,
                          ChecksumRecord& record);

// Records `outcome` (kOutcomeFailed or kOutcomeCancelled) in the incomplete
// manifest of `exportFolder` that names `vm` and `jobID`.
Status markExportOutcome(const std::string& exportFolder, const std::string& vm,
                         const std::string& jobID, std::string_view outcome);

// The manifest of `exportFolder`, when it is a regular file (not a link) of
// at most kManifestCap bytes and reads.
Result<Manifest> readManifest(const std::string& exportFolder);
Result<Manifest> readManifestIn(const platform::OpenFolder& exportFolder);

// Whether a complete manifest matches the folder it lies in (see above); an
// incomplete one has nothing to match. The failure says what differs.
Status checkManifestAgainstFolder(const platform::OpenFolder& exportFolder, const Manifest& m);

// An export folder proven to be a backup of a job (see above).
struct OwnedExport {
    std::string folder;  // full path
    std::string name;    // its name below the backup folder
    Manifest manifest;
};

// The exports of `job` directly below `backupRoot`, oldest first (manifest
// start time, then folder name). A folder that cannot be read or proven is
// left out.
std::vector<OwnedExport> findOwnedExports(const std::string& backupRoot, const Job& job);

// The size of the newest complete backup of `job`, if any.
std::optional<std::int64_t> lastCompleteBackupSize(const std::string& backupRoot, const Job& job);

// The number of complete backups to keep of `job`: the job's own
// keep_backups when set, else `defaultKeep` (the keepBackups of config),
// else 0. 0 or less keeps everything.
int keepCount(const Job& job, std::optional<int> defaultKeep);

// Why a folder is to be pruned.
enum class PruneReason { BeyondKeep, IncompleteOlder };

struct PruneItem {
    std::string folder;
    PruneReason reason;
};

// The export of a successful run whose manifest could not be completed (a
// full disk): the newest export other than `justMade` that started at or
// before `lastBackup` (the job's last backup time before the run of
// `justMade`, "YYYY-MM-DD HH:MM:SS"), when it is incomplete without an
// outcome. A run's LastBackup is saved before its manifest is completed, so
// that export is the run that saved it, not one cut off by a crash. Its
// index in `owned` (oldest first), if any.
std::optional<size_t> presumedSuccess(const std::vector<OwnedExport>& owned,
                                      const std::string& lastBackup, const std::string& justMade);

// The exports to delete after `justMade` succeeded, keeping `keep` complete
// backups (0 or less: keep everything, delete nothing). Complete backups
// beyond the newest `keep` go, oldest first; so does each incomplete export
// older than the newest complete backup. The presumed success of
// `lastBackup` (see presumedSuccess) counts as a complete backup. `justMade`
// (a full folder path) is never in the list. `owned` is ordered oldest first.
std::vector<PruneItem> planPrune(const std::vector<OwnedExport>& owned, int keep,
                                 const std::string& justMade, const std::string& lastBackup = {});

// Deletes one export folder below `backupRoot` as planned, from an open
// handle of the root downwards: re-checks that it is a real folder directly
// below the root holding a manifest, marks its manifest incomplete with the
// outcome kOutcomePruning (so that a partial deletion is tried again later
// and no longer counts as a backup), removes its content (links as
// themselves, never followed), then the manifest and the folder.
Status deleteExport(const std::string& backupRoot, const std::string& folder);

// The whole pruning after a successful backup of `job` into `justMade`:
// each deletion is logged and reported as event kBackupPruned; a deletion
// that fails is logged and reported as warning event kPruneFailed. Never
// fails the backup. `remove` deletes one folder (tests inject failures).
// `lastBackup`: the job's LastBackup before this run (see presumedSuccess);
// the manifest of that presumed success is completed here when it can be.
using ExportRemover = std::function<Status(const std::string& root, const std::string& folder)>;
void pruneAfterBackup(const BackupEngine& engine, const std::string& backupRoot, const Job& job,
                      int keep, const std::string& justMade,
                      const ExportRemover& remove = deleteExport,
                      const std::string& lastBackup = {});

// The end of a successful run of `job` (as found at the run's start) into
// `exportFolder`, after its LastBackup was saved: completes the manifest
// and, when the job is still in the list (`stillListed`), prunes with the
// job's keep count as the store has it now. A manifest that cannot be
// completed stays incomplete without an outcome (see presumedSuccess) and
// retention is skipped. Failures are logged; the backup stays a success.
//
// When the job verifies its backups (verifyBackupsOf, with the job and
// config as the store has them now), the manifest records every file's
// SHA-256 as well; the VM runs again by then (or, live, the export is
// done). A file that cannot be hashed fails the verification: logged and
// written as event kChecksumsFailed; the backup is kept. Then
// engine.verifyBackup runs, if set. After a failed verification retention
// is skipped in this run.
void completeAndPrune(const BackupEngine& engine, const Job& job, const std::string& exportFolder,
                      std::int64_t size, bool stillListed);

// Records how a backup run ended in its export's manifest: when it goes out
// of scope before succeeded() was called, and `folder` names the export
// folder the run created (empty until then), the manifest gets the outcome
// kOutcomeCancelled when `cancelled` is set by then, else kOutcomeFailed.
// An exception leaving the run counts as a failure. A failure to record it
// is logged.
class RunOutcome {
  public:
    RunOutcome(const Job& job, const std::string& folder, const bool& cancelled)
        : vm_(job.VMName), jobID_(job.JobID), folder_(folder), cancelled_(cancelled) {}
    RunOutcome(const RunOutcome&) = delete;
    RunOutcome& operator=(const RunOutcome&) = delete;
    ~RunOutcome();
    void succeeded() { succeeded_ = true; }

  private:
    std::string vm_;
    std::string jobID_;
    const std::string& folder_;
    const bool& cancelled_;
    bool succeeded_ = false;
};

}  // namespace tolm
