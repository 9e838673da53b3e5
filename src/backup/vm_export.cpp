#include "backup/vm_export.h"

#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "backup/export_name.h"
#include "backup/retention.h"
#include "backup/scripts.h"
#include "base/text.h"
#include "platform/folder_tree.h"
#include "platform/tree_size.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;

std::string exportFolderPath(const std::string& backupFolder, const std::string& vm, SystemTime t,
                             int number) {
    fs::path p = u8path(backupFolder) / u8path(exportFolderName(vm, t, number));
    p = p.lexically_normal();
    p.make_preferred();
    return pathString(p);
}

Result<std::string> createExportFolder(const std::string& backupFolder, const std::string& vm,
                                       SystemTime t) {
    std::error_code ec;
    fs::create_directories(u8path(backupFolder), ec);
    if (ec) return failf("{}: {}", backupFolder, ec.message());
    std::string last;
    for (int number = 1; number <= kMaxExportFolderNumber; ++number) {
        const std::string path = exportFolderPath(backupFolder, vm, t, number);
        // One mkdir: it either creates the folder or finds the name taken
        // (by a folder, a file or a link alike).
        const bool created = fs::create_directory(u8path(path), ec);
        if (created) return path;
        if (ec && ec != std::errc::file_exists) return failf("{}: {}", path, ec.message());
        last = path;
    }
    return failf("{}: every export folder name up to this one is taken", last);
}

std::string powerShellErrorText(const std::string& output) {
    return errorRecordMessage(output);
}

Result<ExportResult> copyVMFilesToBackup(const BackupEngine& engine, const std::string& vm,
                                         ProgressTicker* progress, std::string* folder,
                                         const std::string& jobID, bool live,
                                         const std::string& checkpoint) {
    TOLM_LOG("Starting export for VM: {}\n", vm);
    const SystemTime started = engine.now();
    const std::string root = engine.store.backupRoot();
    // A folder of its own, created here: never one that was there before,
    // whoever made it.
    auto createdFolder = createExportFolder(root, vm, started);
    if (!createdFolder) {
        const std::string wanted = exportFolderPath(root, vm, started);
        TOLM_LOG("Error creating backup directory: {} - {}\n", wanted, createdFolder.error());
        return failf("failed to create backup directory: {}", wanted);
    }
    const std::string backupPath = *createdFolder;
    if (backupPath != exportFolderPath(root, vm, started))
        TOLM_LOG("The export folder {} exists already: VM '{}' is exported into {}\n",
                 exportFolderPath(root, vm, started), vm, backupPath);
    if (folder != nullptr) *folder = backupPath;
    if (!jobID.empty()) {
        if (auto marked = markExportStarted(backupPath, vm, jobID, started); !marked)
            TOLM_LOG("Could not write the backup manifest in {}: {}\n", backupPath, marked.error());
    }

    if (live)
        TOLM_LOG("VM is running and is exported from a production checkpoint: {}\n", vm);
    else if (!checkpoint.empty())
        TOLM_LOG("VM is running and its checkpoint '{}' is exported: {}\n", checkpoint, vm);
    else
        TOLM_LOG("VM is offline: {}\n", vm);
    if (progress) progress->exportFolder(backupPath);
    const auto start = std::chrono::steady_clock::now();

    PowerShellRun r = engine.runScript(live ? scripts::exportVMLive(vm, backupPath)
                                       : checkpoint.empty()
                                           ? scripts::exportVM(vm, backupPath)
                                           : scripts::exportCheckpoint(vm, checkpoint, backupPath));
    if (!r.ok() && !checkpoint.empty()) {
        TOLM_LOG("Error exporting checkpoint '{}' of VM: {} - {}\nOutput: {}\n", checkpoint, vm,
                 *r.failure, r.output);
        Error failed(fmt::format("failed to export checkpoint '{}' of VM: {}", checkpoint, vm));
        failed.reason = failureReason(r);
        return fail(std::move(failed));
    }
    if (!r.ok() && live) {
        TOLM_LOG("Error exporting VM live: {} - {}\nOutput: {}\n", vm, *r.failure, r.output);
        std::string why = powerShellErrorText(r.output);
        return fail(Error(fmt::format("the live export of VM '{}' failed: {}", vm,
                                      why.empty() ? r.failure->message : why)));
    }
    if (!r.ok()) {
        TOLM_LOG("Error exporting VM: {} - {}\nOutput: {}\n", vm, *r.failure, r.output);
        return failf("failed to export VM: {}", vm);
    }

    TOLM_LOG("Export started for VM: {}. Waiting for completion...\n", vm);
    if (auto s = waitForExportCompletion(backupPath, engine.timings, engine.cancel); !s) {
        TOLM_LOG("Error waiting for export completion: {} - {}\n", vm, s.error());
        return failf("export did not complete for VM: {}", vm);
    }
    TOLM_LOG("Export completed successfully for VM: {}\n", vm);

    auto size = calculateDirectorySize(backupPath);
    if (!size) {
        TOLM_LOG("Error calculating backup size for VM: {} - {}\n", vm, size.error());
        return failf("failed to calculate backup size for VM: {}", vm);
    }
    // The backup's size is the export's: the manifest is left out.
    if (auto open = platform::OpenFolder::open(backupPath); open) {
        if (auto top = open->list(); top) {
            for (const auto& e : *top)
                if (e.name == kManifestName && e.type == platform::EntryType::File) *size -= e.size;
        }
    }

    ExportResult result;
    result.size = *size;
    result.duration = std::chrono::steady_clock::now() - start;
    TOLM_LOG("Backup size for VM '{}': {:.2f} MB, Duration: {}\n", vm,
             static_cast<double>(result.size) / 1048576.0, durationText(result.duration));
    return result;
}

Status waitForExportCompletion(const std::string& backupPath, const BackupTimings& timings,
                               const CancelToken* cancel) {
    using std::chrono::steady_clock;
    const auto begin = steady_clock::now();
    const auto deadline = begin + timings.exportDeadline;
    const auto tick = std::max(timings.exportTick, std::chrono::milliseconds(1));
    // The export script returns once the export is written, so the first
    // look comes at once; the ticks after it cover a host whose export
    // script returns before the export is complete.
    auto nextTick = begin;
    const fs::path folder = u8path(backupPath);

    for (;;) {
        auto sleepUntil = [&](steady_clock::time_point t) {
            if (cancel == nullptr) {
                std::this_thread::sleep_until(t);
                return true;
            }
            return cancel->sleepFor(t - steady_clock::now());
        };
        if (nextTick >= deadline) {
            if (!sleepUntil(deadline)) return fail("export cancelled");
            return failf("export timed out for path: {}", backupPath);
        }
        if (!sleepUntil(nextTick)) return fail("export cancelled");
        // Like a ticker, skip ticks that passed while the listing ran.
        const auto now = steady_clock::now();
        while (nextTick <= now) nextTick += tick;

        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            TOLM_LOG("Error reading backup directory: {} - {}\n", backupPath, ec.message());
            continue;
        }
        while (it != fs::directory_iterator() && pathString(it->path().filename()) == kManifestName)
            it.increment(ec);
        if (ec) {
            TOLM_LOG("Error reading backup directory: {} - {}\n", backupPath, ec.message());
            continue;
        }
        if (it != fs::directory_iterator()) {
            TOLM_LOG("Export appears to be complete for path: {}\n", backupPath);
            return ok();
        }
    }
}

Result<int64_t> calculateDirectorySize(const std::string& path) {
    return platform::treeSize(path);
}

}  // namespace tolm
