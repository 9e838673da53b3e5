// The job list and backup folder of this process, and the jobs file that
// holds them.
//
// One JobStore owns `jobList` and `backupFolder`; every access goes through
// its lock, so a reload by the service's monitor, a backup stamping
// LastBackup and a save never interleave. Readers take copies.
//
// saveJobs is safe against crashes and against other processes: it takes an
// OS lock on "jobs.cfg.lock" beside the file for the duration of the save,
// writes a temporary file in the same folder, flushes it to disk and renames
// it over jobs.cfg. When the file on disk changed since this process last
// read or wrote it, the save merges: this process's changes (its list against
// the list it last read or wrote) are applied to the list now on disk, job by
// job and field by field, so concurrent changes of another process survive
// (the rules are in store/jobs_merge.h). Afterwards memory holds the merged
// list. A jobs file that exists but cannot be read in either form is never
// overwritten; a missing one is created (the folder must exist).
//
// Unsaved changes. This process's state counts as changed where it differs
// from the base (what it last read or wrote). loadJobs keeps such changes on
// top of what it reads, by the same merge, so a LastBackup stamp whose save
// failed, or is waiting behind the reload, is not lost to a reload. With no
// unsaved changes (the normal case) loadJobs makes memory exactly the file.
//
// Thread safety: every member may be called from any thread. `mu_` guards the
// in-memory state and is never held during file I/O or while waiting for the
// file lock. `saveMu_` serialises loadJobs, saveJobs and setPaths within the
// process and is held across their file I/O. Changes made by other threads
// while a save or load is in progress are kept: the save or load ends by
// merging them onto what it wrote or read. Lock order: saveMu_, the file lock,
// mu_. The members say which lock guards them; Clang checks it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "store/job.h"

namespace tolm {

enum class LoadState {
    NotLoaded,   // no load attempted yet
    Loaded,      // the last load read the file in one of its forms
    Missing,     // the last load found no file (normal first use)
    Unreadable,  // the file exists but could not be read or parsed
};

// The length and a 128-bit digest of a file's bytes: enough to tell whether
// the jobs file changed since this process read or wrote it without keeping
// a copy of its text. (Not a defence against a forger: whoever can write the
// file can change it outright.)
struct FileDigest {
    std::uint64_t size = 0;
    std::uint64_t h1 = 0, h2 = 0;
    bool operator==(const FileDigest&) const = default;
};
FileDigest digestOf(std::string_view bytes);

class JobStore {
  public:
    JobStore() = default;
    JobStore(const JobStore&) = delete;
    JobStore& operator=(const JobStore&) = delete;

    // Sets the jobs file path and puts backupFolder back to its default. The
    // state then counts as unchanged (nothing to save, nothing read yet).
    void setPaths(std::string jobsFile, std::string defaultBackupFolder);

    std::string jobsFile() const;

    // Reads the jobs file into memory (full or legacy form). On failure the
    // memory keeps its content; the error is logged and returned.
    Status loadJobs();
    // Writes backupFolder and jobList to the jobs file (see above). Refuses,
    // with an error naming the file, to overwrite a jobs file that exists but
    // cannot be read or parsed.
    Status saveJobs();

    LoadState loadState() const;
    // The digest of the bytes the last loadJobs could not read as a jobs
    // file (LoadState::Unreadable after a parse); nullopt otherwise. The
    // service's monitor tells by it whether the file changed since.
    std::optional<FileDigest> unreadableDigest() const;

    // The JobIDs that the most recent saveJobs or loadJobs changed, in jobs
    // this process had added, because another process had meanwhile added a
    // different job under the same JobID: pairs of (JobID this process had
    // given the job, JobID it has now), in list order. Empty when nothing
    // was renumbered. The console reads it right after its save to tell the
    // user the job's real JobID.
    std::vector<std::pair<std::string, std::string>> lastRenumbered() const;

    // Copies of the current state.
    std::vector<Job> jobs() const;
    std::string backupFolder() const;
    // The backup folder to export into and look in: backupFolder, with a
    // relative one (a jobs file edited by hand) taken against the folder of
    // the jobs file, which is the executable's. So the console (whatever its
    // working folder) and the service (working folder System32) mean the
    // same folder. loadJobs logs it when it resolves a relative folder. An
    // empty backupFolder stays empty.
    std::string backupRoot() const;
    JobsState state() const;
    std::optional<Job> findJob(const std::string& jobID) const;  // first exact match

    // Runs `f(const std::vector<Job>&)` on the current list, under the
    // store's lock, without a copy. Do not call other JobStore members from
    // inside `f`.
    template <class F>
    auto withJobs(F&& f) const TOLM_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return f(static_cast<const std::vector<Job>&>(state_->jobList));
    }
    // Runs `f(const JobsState&)` on the current state, under the store's
    // lock, without a copy. Do not call other JobStore members from inside
    // `f`.
    template <class F>
    auto withState(F&& f) const TOLM_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return f(static_cast<const JobsState&>(*state_));
    }
    // Whether the last successful loadJobs read the legacy form.
    bool lastLoadLegacy() const;

    // Runs `f(JobsState&)` under the store's lock and returns what it returns.
    // Do not call other JobStore members from inside `f`.
    template <class F>
    auto update(F&& f) TOLM_EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return f(ownStateLocked());
    }

    void setBackupFolder(std::string folder);
    // Appends `job` (the list then counts as created).
    void addJob(Job job);
    // Replaces the first job with the same JobID; false when there is none.
    bool replaceJob(const Job& job);
    // Removes the first job with this JobID; false when there is none.
    bool removeJob(const std::string& jobID);
    // Sets LastBackup of the first job with this JobID in the current list;
    // false when the list no longer holds it.
    bool stampLastBackup(const std::string& jobID, const std::string& stamp);
    // Sets LastFailure the same way: the record of a failed run.
    bool stampLastFailure(const std::string& jobID, const std::string& stamp);

    // One more than the highest JobID that reads as a signed 64-bit decimal
    // (see nextJobID in store/job.h).
    std::string getNextJobID() const;

  private:
    // Sets state_ to `read` with the changes of state_ against `oldBase`
    // applied on top, and records renumberings.
    void rebaseLocked(const JobsState& oldBase, const std::shared_ptr<JobsState>& read)
        TOLM_REQUIRES(mu_);
    // Points state_ at `s`; `shared` says whether anything else holds `s`.
    void setStateLocked(std::shared_ptr<JobsState> s, bool shared) TOLM_REQUIRES(mu_);
    // A pointer to state_'s object for a holder outside state_ (a save in
    // progress, base_): state_ counts as shared from then on.
    std::shared_ptr<JobsState> shareStateLocked() TOLM_REQUIRES(mu_);
    // state_, first copied when it is shared, ready to change.
    JobsState& ownStateLocked() TOLM_REQUIRES(mu_);

    Mutex saveMu_;  // serialises loads and saves within this process
    mutable Mutex mu_ TOLM_ACQUIRED_AFTER(saveMu_);
    std::string jobsFile_ TOLM_GUARDED_BY(mu_);
    // The current state. Copy on write: state_ may share its object with
    // base_ (after a load or save without other changes, the usual case) or
    // with a save in progress; an object that anything besides state_ points
    // to is never changed, so every change goes through ownStateLocked().
    // Never null.
    std::shared_ptr<JobsState> state_ TOLM_GUARDED_BY(mu_) = std::make_shared<JobsState>();
    // Whether any pointer besides state_ may point to state_'s object. Set
    // whenever one is handed out or state_ takes an object held elsewhere,
    // cleared only when ownStateLocked() makes a copy of its own: ownership
    // is what this says, never what a reference count happens to read.
    bool stateShared_ TOLM_GUARDED_BY(mu_) = true;
    LoadState loadState_ TOLM_GUARDED_BY(mu_) = LoadState::NotLoaded;
    std::optional<FileDigest> unreadableDigest_ TOLM_GUARDED_BY(mu_);
    bool lastLoadLegacy_ TOLM_GUARDED_BY(mu_) = false;
    // What this process last read from or wrote to the file: the base of the
    // three-way merge, and the digest of its bytes to compare the file
    // against (nullopt: nothing read or written yet). Read with saveMu_
    // held, changed with saveMu_ and mu_ held; the object it points to is
    // never changed.
    std::shared_ptr<JobsState> base_ TOLM_GUARDED_BY(saveMu_) = state_;
    std::optional<FileDigest> baseDigest_ TOLM_GUARDED_BY(saveMu_);
    std::vector<std::pair<std::string, std::string>> lastRenumbered_ TOLM_GUARDED_BY(mu_);
};

// The process-wide store.
JobStore& jobStore();

}  // namespace tolm
