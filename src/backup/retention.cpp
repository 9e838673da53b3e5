#include "backup/retention.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/file.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::ordered_json;

constexpr int kManifestFormat = 1;

bool isDigits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<cleanFolderName(vm)>_YYYYMMDD_HHMMSS", the name of every export folder.
bool isExportFolderName(std::string_view name, std::string_view vmPart) {
    if (vmPart.empty() || name.size() != vmPart.size() + 16) return false;
    if (name.substr(0, vmPart.size()) != vmPart) return false;
    std::string_view s = name.substr(vmPart.size());
    return s[0] == '_' && isDigits(s.substr(1, 8)) && s[9] == '_' && isDigits(s.substr(10, 6));
}

std::string manifestPath(const std::string& exportFolder) {
    return pathString(u8path(exportFolder) / u8path(kManifestName));
}

std::int64_t unixSeconds(SystemTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The files below `folder` with their sizes, the manifest at its top left
// out. Links are listed with size 0 and not followed.
Result<std::vector<ManifestFile>> listFiles(const std::string& folder) {
    std::vector<ManifestFile> files;
    const fs::path root = u8path(folder);
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path rel = it->path().lexically_relative(root);
        if (it.depth() == 0 && pathString(rel) == kManifestName) continue;
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec) return failf("cannot read {}: {}", pathString(it->path()), sec.message());
        if (fs::is_directory(st)) continue;
        ManifestFile f;
        for (const auto& part : rel) {
            if (!f.path.empty()) f.path += '/';
            f.path += pathString(part);
        }
        if (fs::is_regular_file(st)) {
            const auto size = it->file_size(sec);
            if (sec) return failf("cannot read {}: {}", pathString(it->path()), sec.message());
            f.size = static_cast<std::int64_t>(size);
        }
        files.push_back(std::move(f));
    }
    if (ec) return failf("cannot list {}: {}", folder, ec.message());
    std::sort(files.begin(), files.end(),
              [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
    return files;
}

// True when `p` is a real folder (not a link) whose parent is `root`.
bool isFolderDirectlyBelow(const fs::path& root, const fs::path& p) {
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() != fs::file_type::directory || ec) return false;
    fs::path parent = p.lexically_normal().parent_path();
    fs::path r = root.lexically_normal();
    if (!r.empty() && !r.has_filename()) r = r.parent_path();
    return parent == r && p.lexically_normal().has_filename();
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
    if (m.complete) {
        j["completed"] = m.completed;
        j["size"] = m.size;
        Json files = Json::array();
        for (const auto& f : m.files) files.push_back({{"path", f.path}, {"size", f.size}});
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
            m.files.push_back({f["path"].get<std::string>(), f["size"].get<std::int64_t>()});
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

Result<Manifest> readManifest(const std::string& exportFolder) {
    const std::string path = manifestPath(exportFolder);
    std::error_code ec;
    if (fs::symlink_status(u8path(path), ec).type() != fs::file_type::regular)
        return failf("no backup manifest in {}", exportFolder);
    auto text = platform::readWholeFile(path);
    if (!text) return fail(text.error());
    auto m = parseManifest(*text);
    if (!m) return failf("{}: {}", path, m.error().message);
    return m;
}

Status markExportComplete(const std::string& exportFolder, const std::string& vm,
                          const std::string& jobID, SystemTime completed, std::int64_t size) {
    auto m = readManifest(exportFolder);
    if (!m) return fail(m.error());
    if (m->vm != vm || m->jobID != jobID)
        return failf("the manifest in {} names another backup", exportFolder);
    auto files = listFiles(exportFolder);
    if (!files) return fail(files.error());
    m->complete = true;
    m->completed = formatStamp(completed);
    m->size = size;
    m->files = std::move(*files);
    return platform::writeFileAtomically(manifestPath(exportFolder), manifestText(*m));
}

std::vector<OwnedExport> findOwnedExports(const std::string& backupRoot, const Job& job) {
    std::vector<OwnedExport> owned;
    const std::string part = cleanFolderName(job.VMName);
    if (backupRoot.empty() || part.empty()) return owned;
    const fs::path root = u8path(backupRoot);
    std::error_code ec;
    fs::directory_iterator it(root, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::string name = pathString(it->path().filename());
        if (!isExportFolderName(name, part)) continue;
        std::error_code sec;
        if (it->symlink_status(sec).type() != fs::file_type::directory || sec) continue;
        const std::string folder = pathString(root / u8path(name));
        auto m = readManifest(folder);
        if (!m || m->vm != job.VMName || m->jobID != job.JobID) continue;
        owned.push_back({folder, name, std::move(*m)});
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

std::vector<PruneItem> planPrune(const std::vector<OwnedExport>& owned, int keep,
                                 const std::string& justMade) {
    std::vector<PruneItem> out;
    if (keep <= 0) return out;
    const fs::path made = u8path(justMade).lexically_normal();
    auto isJustMade = [&](const OwnedExport& e) {
        return u8path(e.folder).lexically_normal() == made;
    };
    // The newest complete backup, by position in the ordered list.
    std::optional<size_t> newestComplete;
    size_t completeCount = 0;
    for (size_t i = 0; i < owned.size(); ++i) {
        if (!owned[i].manifest.complete) continue;
        newestComplete = i;
        ++completeCount;
    }
    size_t excess =
        completeCount > static_cast<size_t>(keep) ? completeCount - static_cast<size_t>(keep) : 0;
    for (size_t i = 0; i < owned.size(); ++i) {
        const OwnedExport& e = owned[i];
        if (isJustMade(e)) continue;
        if (e.manifest.complete) {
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
    if (!isFolderDirectlyBelow(root, dir))
        return failf("{} is not a folder directly below {}", folder, backupRoot);
    auto m = readManifest(folder);
    if (!m) return fail(m.error());
    if (m->complete) {
        Manifest partial = *m;
        partial.complete = false;
        partial.completed.clear();
        partial.files.clear();
        partial.size = 0;
        if (auto w = platform::writeFileAtomically(manifestPath(folder), manifestText(partial)); !w)
            return fail(w.error());
    }
    // The content first, the manifest last: a folder that is only partly
    // removed still proves itself and is tried again by a later pruning.
    // remove_all removes a link itself, never what it points to.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (pathString(it->path().filename()) != kManifestName) entries.push_back(it->path());
    if (ec) return failf("cannot list {}: {}", folder, ec.message());
    for (const auto& e : entries) {
        fs::remove_all(e, ec);
        if (ec) return failf("cannot remove {}: {}", pathString(e), ec.message());
    }
    fs::remove(u8path(manifestPath(folder)), ec);
    if (ec) return failf("cannot remove {}: {}", manifestPath(folder), ec.message());
    fs::remove(dir, ec);
    if (ec) return failf("cannot remove {}: {}", folder, ec.message());
    return ok();
}

void pruneAfterBackup(const BackupEngine& engine, const std::string& backupRoot, const Job& job,
                      int keep, const std::string& justMade, const ExportRemover& remove) {
    if (keep <= 0) return;
    const auto plan = planPrune(findOwnedExports(backupRoot, job), keep, justMade);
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
    if (Status marked = markExportComplete(exportFolder, job.VMName, job.JobID, engine.now(), size);
        !marked) {
        TOLM_LOG("Could not mark the backup in {} as complete: {}; retention is skipped\n",
                 exportFolder, marked.error());
        return;
    }
    if (!stillListed) return;
    const std::optional<Job> current = engine.store.findJob(job.JobID);
    if (!current) return;
    const int keep = keepCount(*current, engine.store.state().keepBackups);
    if (keep <= 0) return;
    pruneAfterBackup(engine, pathString(u8path(exportFolder).parent_path()), *current, keep,
                     exportFolder);
}

}  // namespace tolm
