#include "store/job_store.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "platform/file.h"
#include "platform/memory.h"
#include "store/jobs_file.h"
#include "store/jobs_merge.h"
#include "util/log.h"
#include "util/time_format.h"

namespace tolm {

namespace {

// The state a file's content stands for. The legacy form holds no config:
// its settings count as the ones this process last knew (`known`), so that
// reading it changes no backup folder or setting.
JobsState toState(JobsFileContent&& c, const JobsState& known) {
    JobsState s;
    s.listCreated = c.config.Jobs.has_value();
    if (c.config.Jobs) s.jobList = std::move(*c.config.Jobs);
    if (c.legacy) {
        s.backupFolder = known.backupFolder;
        s.keepBackups = known.keepBackups;
        s.catchUpMissed = known.catchUpMissed;
        s.verifyBackups = known.verifyBackups;
    } else {
        s.backupFolder = std::move(c.config.config.BackupFolder);
        s.keepBackups = c.config.config.KeepBackups;
        s.catchUpMissed = c.config.config.CatchUpMissed;
        s.verifyBackups = c.config.config.VerifyBackups;
    }
    return s;
}

// `folder`, when relative, taken against the folder that holds `jobsFile`.
std::string resolveBackupFolder(const std::string& folder, const std::string& jobsFile) {
    if (folder.empty()) return folder;
    const std::filesystem::path p = u8path(folder);
    if (p.is_absolute()) return folder;
    return pathString((u8path(jobsFile).parent_path() / p).lexically_normal());
}

// A jobs file of no bytes, or of white space alone, holds no jobs (and no
// backup folder): it reads like a file of no jobs in the legacy form, not as
// an unreadable file that would block every change.
bool isEmptyJobsFile(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void logRenumbered(const std::vector<std::pair<std::string, std::string>>& renumbered) {
    for (const auto& [from, to] : renumbered) {
        TOLM_LOG(
            "Job {} renumbered to {}: another process added a different job with JobID {} "
            "meanwhile\n",
            from, to, from);
    }
}

}  // namespace

FileDigest digestOf(std::string_view bytes) {
    // Two independent 64-bit lanes over 8-byte words, each finished with a
    // full avalanche; the tail is padded with its length.
    constexpr std::uint64_t k1 = 0x9E3779B97F4A7C15ull, k2 = 0xC2B2AE3D27D4EB4Full;
    std::uint64_t a = 0x243F6A8885A308D3ull, b = 0x13198A2E03707344ull;
    auto mix = [](std::uint64_t h, std::uint64_t w, std::uint64_t k) {
        h ^= w * k;
        h = (h << 31) | (h >> 33);
        return h * 0x9FB21C651E98DF25ull + k;
    };
    size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, bytes.data() + i, 8);
        a = mix(a, w, k1);
        b = mix(b, w ^ (w >> 29), k2);
    }
    std::uint64_t tail = 0;
    std::memcpy(&tail, bytes.data() + i, bytes.size() - i);  // at most 7 bytes
    tail ^= static_cast<std::uint64_t>(bytes.size() - i) << 56;
    a = mix(a, tail, k1);
    b = mix(b, tail, k2);
    auto finish = [](std::uint64_t h) {
        h ^= h >> 33;
        h *= 0xFF51AFD7ED558CCDull;
        h ^= h >> 33;
        h *= 0xC4CEB9FE1A85EC53ull;
        return h ^ (h >> 33);
    };
    return FileDigest{bytes.size(), finish(a ^ (b >> 7)), finish(b + a)};
}

void JobStore::setPaths(std::string jobsFile, std::string defaultBackupFolder) {
    MutexLock saveLock(saveMu_);
    MutexLock lock(mu_);
    jobsFile_ = std::move(jobsFile);
    ownStateLocked().backupFolder = std::move(defaultBackupFolder);
    base_ = shareStateLocked();
    baseDigest_.reset();
    loadState_ = LoadState::NotLoaded;
}

std::string JobStore::jobsFile() const {
    MutexLock lock(mu_);
    return jobsFile_;
}

bool JobStore::lastLoadLegacy() const {
    MutexLock lock(mu_);
    return lastLoadLegacy_;
}

LoadState JobStore::loadState() const {
    MutexLock lock(mu_);
    return loadState_;
}

std::optional<FileDigest> JobStore::unreadableDigest() const {
    MutexLock lock(mu_);
    return unreadableDigest_;
}

std::vector<std::pair<std::string, std::string>> JobStore::lastRenumbered() const {
    MutexLock lock(mu_);
    return lastRenumbered_;
}

void JobStore::setStateLocked(std::shared_ptr<JobsState> s, bool shared) {
    state_ = std::move(s);
    stateShared_ = shared;
}

std::shared_ptr<JobsState> JobStore::shareStateLocked() {
    stateShared_ = true;
    return state_;
}

JobsState& JobStore::ownStateLocked() {
    if (stateShared_) setStateLocked(std::make_shared<JobsState>(*state_), false);
    return *state_;
}

void JobStore::rebaseLocked(const JobsState& oldBase, const std::shared_ptr<JobsState>& read) {
    if (*state_ == oldBase) {
        setStateLocked(read, true);
        return;
    }
    MergeResult m = mergeJobs(oldBase, *state_, *read);
    setStateLocked(std::make_shared<JobsState>(std::move(m.state)), false);
    if (!m.renumbered.empty()) {
        logRenumbered(m.renumbered);
        lastRenumbered_.insert(lastRenumbered_.end(), m.renumbered.begin(), m.renumbered.end());
    }
}

Status JobStore::loadJobs() {
    MutexLock saveLock(saveMu_);
    const std::string path = jobsFile();

    // The text's pages go back to the system as its jobs are read, so that
    // the text and the list read from it are not both held whole. In the
    // rare case that the reading then needs the whole text again, the file
    // is read a second time and decoded as it is.
    bool empty = false;
    FileDigest digest;
    std::optional<Result<JobsFileContent>> decoded;
    for (bool giveBack : {true, false}) {
        auto bytes = platform::readWholeFile(path);
        if (!bytes) {
            TOLM_LOG("Could not load jobs file: {}\n", bytes.error());
            MutexLock lock(mu_);
            loadState_ = bytes.error().isNotFound() ? LoadState::Missing : LoadState::Unreadable;
            unreadableDigest_.reset();
            return fail(bytes.error());
        }
        digest = digestOf(*bytes);
        empty = isEmptyJobsFile(*bytes);
        if (empty) {
            decoded.emplace(JobsFileContent{{}, true});
        } else if (!giveBack) {
            decoded.emplace(decodeJobsFile(*bytes));
        } else {
            std::string& text = *bytes;
            decoded = decodeJobsFile(
                text, TextRelease{[&text](size_t n) { platform::discardPages(text.data(), n); }});
        }
        if (decoded) break;
    }
    auto& content = *decoded;

    // base_ changes only with saveMu_ held, which this thread holds.
    if (!empty && (!content || content->legacy))
        TOLM_LOG("Attempting to load jobs in legacy format...");
    if (!content) {
        Error named(jobsFileErrorText(path, content.error().message));
        TOLM_LOG("Error parsing jobs file in both formats: {}\n", named);
        MutexLock lock(mu_);
        loadState_ = LoadState::Unreadable;
        unreadableDigest_ = digest;
        return fail(std::move(named));
    }
    const bool legacy = !empty && content->legacy;
    auto read = std::make_shared<JobsState>(toState(std::move(*content), *base_));
    const size_t count = read->jobList.size();

    std::string folder;
    {
        MutexLock lock(mu_);
        lastRenumbered_.clear();
        rebaseLocked(*base_, read);  // shares `read` when memory held no changes
        base_ = std::move(read);
        baseDigest_ = digest;
        loadState_ = LoadState::Loaded;
        unreadableDigest_.reset();
        lastLoadLegacy_ = legacy;
        folder = state_->backupFolder;
    }
    if (empty) {
        TOLM_LOG("Jobs file jobs.cfg is empty - 0 jobs found");
        TOLM_LOG("Using default backup folder: {}\n", folder);
    } else if (!legacy) {
        TOLM_LOG("Jobs loaded successfully from jobs.cfg - {} jobs found\n", count);
        TOLM_LOG("Backup folder loaded from config: {}\n", folder);
    } else {
        TOLM_LOG("Jobs loaded successfully from jobs.cfg (legacy format) - {} jobs found\n", count);
        TOLM_LOG("Using default backup folder: {}\n", folder);
    }
    if (std::string root = resolveBackupFolder(folder, path); root != folder)
        TOLM_LOG("Backup folder {} is relative: backups go to {}, below the program's folder\n",
                 folder, root);
    return ok();
}

Status JobStore::saveJobs() {
    MutexLock saveLock(saveMu_);
    std::shared_ptr<JobsState> mine;  // shared: a change meanwhile copies state_ first
    std::string path;
    {
        MutexLock lock(mu_);
        mine = shareStateLocked();
        path = jobsFile_;
    }

    TOLM_LOG("=== SAVING JOBS CONFIGURATION ===");
    TOLM_LOG("Saving {} jobs to {} at {}\n", mine->jobList.size(), path,
             formatStamp(std::chrono::system_clock::now()));
    const int total = static_cast<int>(mine->jobList.size());
    const int enabled = countEnabledJobs(mine->jobList);
    TOLM_LOG("Job summary before save: {} total jobs, {} enabled, {} disabled", total, enabled,
             total - enabled);

    auto writeFailed = [](Error e) {
        TOLM_LOG("ERROR: Failed to write jobs file: {}\n", e);
        return fail(std::move(e));
    };

    auto fileLock = platform::FileLock::acquire(path + ".lock");
    if (!fileLock) return writeFailed(fileLock.error());
    // A jobs.cfg that is a symbolic link stays one: the file at its end is
    // replaced.
    auto target = platform::linkTarget(path);
    if (!target) {
        return writeFailed(Error::wrap(
            fmt::format("refusing to replace jobs file {}: it is a symbolic link whose target "
                        "cannot be followed ({})",
                        path, target.error()),
            target.error()));
    }
    if (*target != path) TOLM_LOG("Jobs file {} is a symbolic link to {}\n", path, *target);
    platform::removeLeftoverTempFiles(*target);

    // What is on disk now decides between writing memory as it is and
    // merging. base_ and baseDigest_ change only with saveMu_ held.
    auto disk = platform::readWholeFile(path);
    if (!disk && !disk.error().isNotFound()) {
        return writeFailed(
            Error::wrap(fmt::format("refusing to overwrite jobs file {}: it cannot be read ({})",
                                    path, disk.error()),
                        disk.error()));
    }
    std::shared_ptr<JobsState> merged;  // when the file changed: the merge
    std::vector<std::pair<std::string, std::string>> renumbered;
    // A missing file leaves nothing to merge with: memory is written as is.
    if (disk && digestOf(*disk) != baseDigest_) {
        auto content = isEmptyJobsFile(*disk) ? Result<JobsFileContent>(JobsFileContent{{}, true})
                                              : decodeJobsFile(*disk);
        if (!content) {
            return writeFailed(Error::wrap(
                fmt::format("refusing to overwrite jobs file {}: it cannot be read as a "
                            "jobs file ({}); repair or remove it first",
                            path, content.error()),
                content.error()));
        }
        TOLM_LOG(
            "Jobs file changed since this process last read it - merging this process's changes "
            "into it");
        MergeResult m = mergeJobs(*base_, *mine, toState(std::move(*content), *base_));
        merged = std::make_shared<JobsState>(std::move(m.state));
        renumbered = std::move(m.renumbered);
        logRenumbered(renumbered);
    }
    const std::shared_ptr<JobsState>& toWrite = merged ? merged : mine;

    std::string bytes = encodeJobsFile(*toWrite);
    if (auto w = platform::writeFileAtomically(*target, bytes); !w) return writeFailed(w.error());
    const size_t written = bytes.size();
    const FileDigest writtenDigest = digestOf(bytes);
    bytes = std::string();

    {
        MutexLock lock(mu_);
        lastRenumbered_ = std::move(renumbered);
        if (state_ == mine || *state_ == *mine) {
            // No other thread changed memory meanwhile: it becomes what was
            // written (without a merge it already is).
            if (merged) setStateLocked(merged, true);  // base_ holds it too
        } else {
            rebaseLocked(*mine, toWrite);  // keeps the other threads' changes
        }
        base_ = toWrite;
        baseDigest_ = writtenDigest;
    }
    TOLM_LOG("Jobs configuration saved successfully to {}\n", path);
    TOLM_LOG("File size: {} bytes, Service will detect changes automatically\n", written);
    TOLM_LOG("=== JOBS SAVE COMPLETE ===");
    return ok();
}

std::vector<Job> JobStore::jobs() const {
    MutexLock lock(mu_);
    return state_->jobList;
}

std::string JobStore::backupFolder() const {
    MutexLock lock(mu_);
    return state_->backupFolder;
}

std::string JobStore::backupRoot() const {
    MutexLock lock(mu_);
    return resolveBackupFolder(state_->backupFolder, jobsFile_);
}

JobsState JobStore::state() const {
    MutexLock lock(mu_);
    return *state_;
}

std::optional<Job> JobStore::findJob(const std::string& jobID) const {
    MutexLock lock(mu_);
    for (const auto& j : state_->jobList) {
        if (j.JobID == jobID) return j;
    }
    return std::nullopt;
}

void JobStore::setBackupFolder(std::string folder) {
    MutexLock lock(mu_);
    ownStateLocked().backupFolder = std::move(folder);
}

void JobStore::addJob(Job job) {
    MutexLock lock(mu_);
    JobsState& s = ownStateLocked();
    s.jobList.push_back(std::move(job));
    s.listCreated = true;
}

namespace {

// The position of the first job with this JobID, or -1.
std::ptrdiff_t findFirst(const std::vector<Job>& jobs, const std::string& jobID) {
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].JobID == jobID) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

bool JobStore::replaceJob(const Job& job) {
    MutexLock lock(mu_);
    const std::ptrdiff_t i = findFirst(state_->jobList, job.JobID);
    if (i < 0) return false;
    ownStateLocked().jobList[static_cast<size_t>(i)] = job;
    return true;
}

bool JobStore::removeJob(const std::string& jobID) {
    MutexLock lock(mu_);
    const std::ptrdiff_t i = findFirst(state_->jobList, jobID);
    if (i < 0) return false;
    auto& list = ownStateLocked().jobList;
    list.erase(list.begin() + i);
    return true;
}

bool JobStore::stampLastBackup(const std::string& jobID, const std::string& stamp) {
    MutexLock lock(mu_);
    const std::ptrdiff_t i = findFirst(state_->jobList, jobID);
    if (i < 0) return false;
    ownStateLocked().jobList[static_cast<size_t>(i)].LastBackup = stamp;
    return true;
}

bool JobStore::stampLastFailure(const std::string& jobID, const std::string& stamp) {
    MutexLock lock(mu_);
    const std::ptrdiff_t i = findFirst(state_->jobList, jobID);
    if (i < 0) return false;
    ownStateLocked().jobList[static_cast<size_t>(i)].LastFailure = stamp;
    return true;
}

std::string JobStore::getNextJobID() const {
    MutexLock lock(mu_);
    return nextJobID(state_->jobList);
}

JobStore& jobStore() {
    static JobStore* s = new JobStore();  // never destroyed: used until the process ends
    return *s;
}

}  // namespace tolm
