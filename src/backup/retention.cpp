#include "backup/retention.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backup/export_check.h"
#include "backup/export_name.h"
#include "base/text.h"
#include "platform/file.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

constexpr int kManifestFormat = 1;

std::string manifestPath(const std::string& exportFolder) {
    return pathString(u8path(exportFolder) / u8path(kManifestName));
}

std::int64_t unixSeconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A temporary file that a replacement of the manifest left behind when its
// process was cut off: neither content nor manifest.
bool isManifestLeftover(std::string_view name) {
    return name.size() > kManifestName.size() && name.starts_with(kManifestName) &&
           name.substr(kManifestName.size()).starts_with(".tmp-");
}

// The files below the open export folder with their sizes, the manifest at
// its top left out. Links are listed with their own size and not followed.
Result<std::vector<ManifestFile>> listFiles(const platform::OpenFolder& folder) {
    auto entries = platform::listTree(folder);
    if (!entries) return fail(entries.error());
    std::vector<ManifestFile> files;
    for (auto& e : *entries) {
        if (e.name == kManifestName || isManifestLeftover(e.name)) continue;
        files.push_back({std::move(e.name), e.size});
    }
    return files;
}

Result<platform::OpenFolder> openExportFolder(const std::string& exportFolder) {
    const fs::path p = u8path(exportFolder);
    auto parent = platform::OpenFolder::open(pathString(p.parent_path()));
    if (!parent) return fail(parent.error());
    return parent->openFolder(pathString(p.filename()));
}

// True when `p` names an entry directly below `root` (compared as text).
bool isDirectlyBelow(const fs::path& root, const fs::path& p) {
    fs::path r = root.lexically_normal();
    if (!r.empty() && !r.has_filename()) r = r.parent_path();
    const fs::path n = p.lexically_normal();
    return n.has_filename() && n.parent_path() == r;
}

// True when `stamp` has the form "YYYY-MM-DD HH:MM:SS".
bool isStamp(std::string_view stamp) {
    constexpr std::string_view form = "0000-00-00 00:00:00";
    if (stamp.size() != form.size()) return false;
    for (size_t i = 0; i < form.size(); ++i) {
        const char c = stamp[i];
        if (form[i] == '0' ? (c < '0' || c > '9') : c != form[i]) return false;
    }
    return true;
}

}  // namespace

std::string manifestText(const Manifest& m) {
    Json j;
    j["format"] = kManifestFormat;
    j["vm_name"] = m.vm;
    j["job_id"] = m.jobID;
    j["started"] = m.started;
    j["started_unix"] = m.startedUnix;
    j["complete"] = m.complete;
    if (!m.outcome.empty()) j["outcome"] = m.outcome;
    if (m.complete) {
        j["completed"] = m.completed;
        j["size"] = m.size;
        Json files = Json::array();
        for (const auto& f : m.files) {
            Json entry = {{"path", f.path}, {"size", f.size}};
            if (f.sha256) entry["sha256"] = platform::sha256Hex(*f.sha256);
            files.push_back(std::move(entry));
        }
        j["files"] = std::move(files);
    }
    return j.dump(2) + "\n";
}

Result<Manifest> parseManifest(std::string_view text) {
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return fail("not a backup manifest");
    auto text_of = [&](const char* key) -> const std::string* {
        auto it = j.find(key);
        return it != j.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    auto int_of = [&](const char* key) -> std::optional<std::int64_t> {
        auto it = j.find(key);
        if (it == j.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<std::int64_t>();
    };
    auto format = int_of("format");
    const std::string* vm = text_of("vm_name");
    const std::string* jobID = text_of("job_id");
    const std::string* started = text_of("started");
    auto startedUnix = int_of("started_unix");
    auto complete = j.find("complete");
    if (!format || *format != kManifestFormat || vm == nullptr || jobID == nullptr ||
        started == nullptr || !startedUnix || complete == j.end() || !complete->is_boolean())
        return fail("not a backup manifest");
    Manifest m;
    m.vm = *vm;
    m.jobID = *jobID;
    m.started = *started;
    m.startedUnix = *startedUnix;
    m.complete = complete->get<bool>();
    if (auto outcome = j.find("outcome"); outcome != j.end()) {
        if (!outcome->is_string() || m.complete) return fail("not a backup manifest");
        m.outcome = outcome->get<std::string>();
    }
    if (m.complete) {
        const std::string* completed = text_of("completed");
        auto size = int_of("size");
        auto files = j.find("files");
        if (completed == nullptr || !size || *size < 0 || files == j.end() || !files->is_array())
            return fail("incomplete backup manifest");
        m.completed = *completed;
        m.size = *size;
        for (const auto& f : *files) {
            if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
                !f.contains("size") || !f["size"].is_number_integer())
                return fail("damaged file list in backup manifest");
            ManifestFile file{f["path"].get<std::string>(), f["size"].get<std::int64_t>(), {}};
            if (auto sum = f.find("sha256"); sum != f.end()) {
                file.sha256 = sum->is_string()
                                  ? platform::parseSha256Hex(sum->get_ref<const std::string&>())
                                  : std::nullopt;
                if (!file.sha256) return fail("damaged file list in backup manifest");
            }
            m.files.push_back(std::move(file));
        }
    }
    return m;
}

Status markExportStarted(const std::string& exportFolder, const std::string& vm,
                         const std::string& jobID, SystemTime started) {
    Manifest m;
    m.vm = vm;
    m.jobID = jobID;
    m.started = formatStamp(started);
    m.startedUnix = unixSeconds(started);
    return platform::writeNewFile(manifestPath(exportFolder), manifestText(m));
}

Result<Manifest> readManifestIn(const platform::OpenFolder& exportFolder) {
    auto text = exportFolder.readFile(kManifestName, kManifestCap);
    if (!text) return fail(text.error());
    auto m = parseManifest(*text);
    if (!m) return failf("{}: {}", exportFolder.childPath(kManifestName), m.error().message);
    return m;
}

Result<Manifest> readManifest(const std::string& exportFolder) {
    auto folder = platform::OpenFolder::open(exportFolder);
    if (!folder) return fail(folder.error());
    return readManifestIn(*folder);
}

Status checkManifestAgainstFolder(const platform::OpenFolder& exportFolder, const Manifest& m) {
    if (!m.complete) return ok();
    auto files = listFiles(exportFolder);
    if (!files) return fail(files.error());
    std::vector<ManifestFile> listed = m.files;
    std::sort(listed.begin(), listed.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    // Paths and sizes: the folder says nothing about checksums.
    const bool same = std::equal(listed.begin(), listed.end(), files->begin(), files->end(),
                                 [](const ManifestFile& a, const ManifestFile& b) {
                                     return a.path == b.path && a.size == b.size;
                                 });
    if (!same) return fail("its file list does not match the files in the folder");
    std::int64_t sum = 0;
    for (const auto& f : listed) {
        if (f.size < 0 || f.size > INT64_MAX - sum) return fail("its file sizes are out of range");
        sum += f.size;
    }
    if (sum != m.size)
        return failf("its size ({} bytes) is not the sum of its files ({} bytes)", m.size, sum);
    return ok();
}

namespace {

// The manifest of the open export folder, when it names `vm` and `jobID`.
Result<Manifest> readOwnManifest(const platform::OpenFolder& folder, const std::string& vm,
                                 const std::string& jobID) {
    auto m = readManifestIn(folder);
    if (!m) return fail(m.error());
    if (m->vm != vm || m->jobID != jobID)
        return failf("the manifest in {} names another backup", folder.path());
    return m;
}

// Hashes each of `files` below `folder` into its sha256; what cannot be
// hashed, or changed while it was (its size no longer the listed one), is
// left without one and named in `record`.
void recordChecksums(const platform::OpenFolder& folder, std::vector<ManifestFile>& files,
                     ChecksumRecord& record) {
    for (ManifestFile& f : files) {
        if (record.cancelled) {
            record.failures.push_back(fmt::format("{}: not hashed (cancelled)", f.path));
            continue;
        }
        auto hash = hashExportFile(folder, f.path, record.cancel);
        if (!hash) {
            if (hash.error().isCancelled()) {
                record.cancelled = true;
                record.failures.push_back(fmt::format("{}: not hashed (cancelled)", f.path));
            } else {
                record.failures.push_back(fmt::format("{}: {}", f.path, hash.error()));
            }
            continue;
        }
        if (hash->size != f.size) {
            record.failures.push_back(
                fmt::format("{}: it changed while it was hashed ({} bytes listed, {} read)", f.path,
                            f.size, hash->size));
            continue;
        }
        f.sha256 = hash->sha256;
    }
}

// markExportComplete; `counted`, when given, is the run's own count of the
// export's size, compared with the listing.
Status completeManifest(const std::string& exportFolder, const std::string& vm,
                        const std::string& jobID, SystemTime completed,
                        std::optional<std::int64_t> counted, ChecksumRecord* checksums = nullptr) {
    auto folder = openExportFolder(exportFolder);
    if (!folder) return fail(folder.error());
    auto m = readOwnManifest(*folder, vm, jobID);
    if (!m) return fail(m.error());
    auto files = listFiles(*folder);
    if (!files) return fail(files.error());
    std::int64_t sum = 0;
    for (const auto& f : *files) sum += f.size;
    if (checksums) recordChecksums(*folder, *files, *checksums);
    if (counted && sum != *counted)
        TOLM_LOG("The files in {} hold {} bytes; the backup run counted {}\n", exportFolder, sum,
                 *counted);
    m->complete = true;
    m->outcome.clear();
    m->completed = formatStamp(completed);
    m->size = sum;
    m->files = std::move(*files);
    return folder->replaceFile(kManifestName, manifestText(*m));
}

}  // namespace

Status markExportComplete(const std::string& exportFolder, const std::string& vm,
                          const std::string& jobID, SystemTime completed, std::int64_t size) {
    return completeManifest(exportFolder, vm, jobID, completed, size);
}

Status markExportComplete(const std::string& exportFolder, const std::string& vm,
                          const std::string& jobID, SystemTime completed, std::int64_t size,
                          ChecksumRecord& record) {
    return completeManifest(exportFolder, vm, jobID, completed, size, &record);
}

Status markExportOutcome(const std::string& exportFolder, const std::string& vm,
                         const std::string& jobID, std::string_view outcome) {
    auto folder = openExportFolder(exportFolder);
    if (!folder) return fail(folder.error());
    auto m = readOwnManifest(*folder, vm, jobID);
    if (!m) return fail(m.error());
    if (m->complete) return failf("the backup in {} is complete", exportFolder);
    m->outcome = std::string(outcome);
    return folder->replaceFile(kManifestName, manifestText(*m));
}

std::vector<OwnedExport> findOwnedExports(const std::string& backupRoot, const Job& job) {
    std::vector<OwnedExport> owned;
    const std::string part = cleanFolderName(job.VMName);
    if (backupRoot.empty() || part.empty()) return owned;
    auto root = platform::OpenFolder::open(backupRoot);
    if (!root) return owned;
    auto entries = root->list();
    if (!entries) return owned;
    for (const auto& e : *entries) {
        if (e.type != platform::EntryType::Folder || !isExportFolderName(e.name, part)) continue;
        auto folder = root->openFolder(e.name);
        if (!folder) continue;
        auto top = folder->list();
        if (!top) continue;
        const bool hasManifest =
            std::any_of(top->begin(), top->end(),
                        [](const platform::TreeEntry& t) { return t.name == kManifestName; });
        if (!hasManifest) continue;  // from before manifests, or not tolm's
        auto m = readManifestIn(*folder);
        if (!m) {
            TOLM_LOG("The backup manifest in {} cannot be read ({}): the folder is kept as it is\n",
                     folder->path(), m.error());
            continue;
        }
        if (m->vm != job.VMName || m->jobID != job.JobID) continue;
        if (Status fits = checkManifestAgainstFolder(*folder, *m); !fits) {
            TOLM_LOG(
                "The backup manifest in {} proves nothing: {}; the folder is neither deleted nor "
                "used for the free-space check\n",
                folder->path(), fits.error());
            continue;
        }
        owned.push_back({pathString(u8path(backupRoot) / u8path(e.name)), e.name, std::move(*m)});
    }
    std::sort(owned.begin(), owned.end(), [](const OwnedExport& a, const OwnedExport& b) {
        if (a.manifest.startedUnix != b.manifest.startedUnix)
            return a.manifest.startedUnix < b.manifest.startedUnix;
        return a.name < b.name;
    });
    return owned;
}

std::optional<std::int64_t> lastCompleteBackupSize(const std::string& backupRoot, const Job& job) {
    const auto owned = findOwnedExports(backupRoot, job);
    for (auto it = owned.rbegin(); it != owned.rend(); ++it)
        if (it->manifest.complete) return it->manifest.size;
    return std::nullopt;
}

int keepCount(const Job& job, std::optional<int> defaultKeep) {
    if (job.KeepBackups) return *job.KeepBackups;
    return defaultKeep.value_or(0);
}

std::optional<size_t> presumedSuccess(const std::vector<OwnedExport>& owned,
                                      const std::string& lastBackup, const std::string& justMade) {
    if (!isStamp(lastBackup)) return std::nullopt;
    const fs::path made = u8path(justMade).lexically_normal();
    for (size_t i = owned.size(); i-- > 0;) {
        const OwnedExport& e = owned[i];
        if (!justMade.empty() && u8path(e.folder).lexically_normal() == made) continue;
        // Both stamps are local "YYYY-MM-DD HH:MM:SS": they order as text.
        if (!isStamp(e.manifest.started) || e.manifest.started > lastBackup) continue;
        if (!e.manifest.complete && e.manifest.outcome.empty()) return i;
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<PruneItem> planPrune(const std::vector<OwnedExport>& owned, int keep,
                                 const std::string& justMade, const std::string& lastBackup) {
    std::vector<PruneItem> out;
    if (keep <= 0) return out;
    const fs::path made = u8path(justMade).lexically_normal();
    auto isJustMade = [&](const OwnedExport& e) {
        return u8path(e.folder).lexically_normal() == made;
    };
    const std::optional<size_t> presumed = presumedSuccess(owned, lastBackup, justMade);
    auto counts = [&](size_t i) { return owned[i].manifest.complete || presumed == i; };
    // The newest complete backup, by position in the ordered list.
    std::optional<size_t> newestComplete;
    size_t completeCount = 0;
    for (size_t i = 0; i < owned.size(); ++i) {
        if (!counts(i)) continue;
        newestComplete = i;
        ++completeCount;
    }
    size_t excess =
        completeCount > static_cast<size_t>(keep) ? completeCount - static_cast<size_t>(keep) : 0;
    for (size_t i = 0; i < owned.size(); ++i) {
        const OwnedExport& e = owned[i];
        if (isJustMade(e)) continue;
        if (counts(i)) {
            if (excess == 0) continue;
            --excess;
            out.push_back({e.folder, PruneReason::BeyondKeep});
        } else if (newestComplete && i < *newestComplete) {
            out.push_back({e.folder, PruneReason::IncompleteOlder});
        }
    }
    return out;
}

Status deleteExport(const std::string& backupRoot, const std::string& folder) {
    const fs::path root = u8path(backupRoot);
    const fs::path dir = u8path(folder);
    if (!isDirectlyBelow(root, dir))
        return failf("{} is not a folder directly below {}", folder, backupRoot);
    const std::string name = pathString(dir.lexically_normal().filename());
    auto rootFolder = platform::OpenFolder::open(backupRoot);
    if (!rootFolder) return fail(rootFolder.error());
    {
        // Held open while its content goes: on Windows nobody can rename or
        // replace it meanwhile; on POSIX every removal is relative to it.
        auto exportFolder = rootFolder->openFolder(name);
        if (!exportFolder) return fail(exportFolder.error());
        auto m = readManifestIn(*exportFolder);
        if (!m) return fail(m.error());
        if (m->complete || m->outcome != kOutcomePruning) {
            Manifest partial = *m;
            partial.complete = false;
            partial.completed.clear();
            partial.files.clear();
            partial.size = 0;
            partial.outcome = std::string(kOutcomePruning);
            if (auto w = exportFolder->replaceFile(kManifestName, manifestText(partial)); !w)
                return fail(w.error());
        }
        // The content first, the manifest last: a folder that is only partly
        // removed still proves itself and is tried again by a later pruning.
        auto entries = exportFolder->list();
        if (!entries) return fail(entries.error());
        for (const auto& e : *entries) {
            if (e.name == kManifestName) continue;
            if (Status gone = exportFolder->removeTree(e.name); !gone) return gone;
        }
        if (Status gone = exportFolder->removeTree(kManifestName); !gone) return gone;
    }
    return rootFolder->removeEmptyFolder(name);
}

void pruneAfterBackup(const BackupEngine& engine, const std::string& backupRoot, const Job& job,
                      int keep, const std::string& justMade, const ExportRemover& remove,
                      const std::string& lastBackup) {
    if (keep <= 0) return;
    const auto owned = findOwnedExports(backupRoot, job);
    if (auto presumed = presumedSuccess(owned, lastBackup, justMade)) {
        const OwnedExport& e = owned[*presumed];
        TOLM_LOG(
            "The backup in {} was made by the successful run of {}, whose manifest could not be "
            "completed: it counts as a complete backup\n",
            e.folder, lastBackup);
        if (Status done =
                completeManifest(e.folder, job.VMName, job.JobID, engine.now(), std::nullopt);
            !done)
            TOLM_LOG("Could not complete the manifest in {}: {}\n", e.folder, done.error());
    }
    const auto plan = planPrune(owned, keep, justMade, lastBackup);
    TOLM_LOG("Retention for VM '{}' (JobID: {}): keeping {} complete backups, {} to delete\n",
             job.VMName, job.JobID, keep, plan.size());
    for (const PruneItem& item : plan) {
        const char* why = item.reason == PruneReason::BeyondKeep
                              ? "an older backup beyond the number to keep"
                              : "an incomplete export older than the newest backup";
        if (Status gone = remove(backupRoot, item.folder); gone) {
            std::string text =
                fmt::format("Backup of VM '{}' (JobID: {}) deleted by retention ({}): {}",
                            job.VMName, job.JobID, why, item.folder);
            TOLM_LOG("{}\n", text);
            engine.event(EventType::Information, event_id::kBackupPruned, text);
        } else {
            std::string text = fmt::format(
                "Backup of VM '{}' (JobID: {}) could not be deleted by retention ({}): {}: {}",
                job.VMName, job.JobID, why, item.folder, gone.error().message);
            TOLM_LOG("WARNING: {}\n", text);
            engine.event(EventType::Warning, event_id::kPruneFailed, text);
        }
    }
}

void completeAndPrune(const BackupEngine& engine, const Job& job, const std::string& exportFolder,
                      std::int64_t size, bool stillListed) {
    if (exportFolder.empty()) return;
    const bool verify = verifyBackupsOf(engine.store.findJob(job.JobID).value_or(job),
                                        engine.store.state().verifyBackups);
    ChecksumRecord checksums{.cancel = engine.cancel};
    if (verify) TOLM_LOG("Recording the checksums of the backup in {}\n", exportFolder);
    const Status marked =
        verify
            ? markExportComplete(exportFolder, job.VMName, job.JobID, engine.now(), size, checksums)
            : markExportComplete(exportFolder, job.VMName, job.JobID, engine.now(), size);
    if (!marked) {
        TOLM_LOG("Could not mark the backup in {} as complete: {}; retention is skipped\n",
                 exportFolder, marked.error());
        if (verify) {
            const std::string text = fmt::format(
                "The checksums of the backup of VM '{}' (JobID: {}) in {} could not be recorded: "
                "{}; the backup was made and is kept, but it is not verified",
                job.VMName, job.JobID, exportFolder, marked.error().message);
            TOLM_LOG("ERROR: {}\n", text);
            engine.event(EventType::Error, event_id::kChecksumsFailed, text);
        }
        return;
    }
    bool verified = true;
    if (verify) {
        MadeBackup made{job, exportFolder, std::nullopt};
        if (!checksums.failures.empty()) {
            std::string reason = checksums.failures.front();
            if (checksums.failures.size() > 1)
                reason += fmt::format(" (and {} more files)", checksums.failures.size() - 1);
            if (checksums.cancelled) reason += "; the service is stopping";
            const std::string text = fmt::format(
                "The checksums of the backup of VM '{}' (JobID: {}) in {} could not be recorded: "
                "{}; the backup was made and is kept, but it is not verified",
                job.VMName, job.JobID, exportFolder, reason);
            TOLM_LOG("ERROR: {}\n", text);
            for (size_t i = 1; i < checksums.failures.size(); ++i)
                TOLM_LOG("Not hashed: {}\n", checksums.failures[i]);
            engine.event(EventType::Error, event_id::kChecksumsFailed, text);
            made.checksumError = Error(reason);
            verified = false;
        } else {
            TOLM_LOG("The checksums of the backup in {} are recorded in its manifest\n",
                     exportFolder);
        }
        // The verification after the backup (Test-VHD, Compare-VM and the
        // events that tell how it ended) hooks in here: after the checksums,
        // before retention.
        if (engine.verifyBackup && !checksums.cancelled) {
            if (Status checked = engine.verifyBackup(engine, made); !checked) verified = false;
        }
    }
    if (!stillListed) return;
    if (!verified) {
        TOLM_LOG(
            "Retention for VM '{}' (JobID: {}) is skipped: the backup just made failed its "
            "verification, so no older backup is deleted\n",
            job.VMName, job.JobID);
        return;
    }
    const std::optional<Job> current = engine.store.findJob(job.JobID);
    if (!current) return;
    const int keep = keepCount(*current, engine.store.state().keepBackups);
    if (keep <= 0) return;
    pruneAfterBackup(engine, pathString(u8path(exportFolder).parent_path()), *current, keep,
                     exportFolder, deleteExport, job.LastBackup);
}

RunOutcome::~RunOutcome() {
    if (succeeded_ || folder_.empty()) return;
    try {
        const std::string_view outcome = cancelled_ ? kOutcomeCancelled : kOutcomeFailed;
        if (Status marked = markExportOutcome(folder_, vm_, jobID_, outcome); !marked)
            TOLM_LOG("Could not record the outcome of the backup in {}: {}\n", folder_,
                     marked.error());
    } catch (...) {
        // The run's own failure is what is reported; this record is a help.
    }
}

}  // namespace tolm
