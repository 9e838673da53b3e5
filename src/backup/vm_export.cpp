#include "backup/vm_export.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "backup/scripts.h"
#include "base/text.h"
#include "util/duration_text.h"
#include "util/log.h"

namespace tolm {
namespace fs = std::filesystem;

namespace {

Error fsError(const fs::path& p, const std::error_code& ec) {
    return Error(fmt::format("cannot read {}: {}", pathString(p), ec.message()));
}

// Adds the size of `p` (whose own status, links not followed, is `st`) and of
// everything below it to `total`.
Status addSizes(const fs::path& p, fs::file_status st, int64_t& total) {
    std::error_code ec;
    switch (st.type()) {
        case fs::file_type::directory: {
            std::vector<std::pair<std::string, fs::path>> children;
            fs::directory_iterator end;
            for (fs::directory_iterator it(p, ec); !ec && it != end; it.increment(ec)) {
                children.emplace_back(pathString(it->path().filename()), it->path());
            }
            if (ec) return fail(fsError(p, ec));
            std::sort(children.begin(), children.end());
            for (const auto& [name, child] : children) {
                fs::file_status cst = fs::symlink_status(child, ec);
                if (ec || cst.type() == fs::file_type::not_found) {
                    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
                    return fail(fsError(child, ec));
                }
                if (auto s = addSizes(child, cst, total); !s) return s;
            }
            return ok();
        }
        case fs::file_type::symlink: {
            fs::path target = fs::read_symlink(p, ec);
            if (ec) return fail(fsError(p, ec));
            total += static_cast<int64_t>(pathString(target).size());
            return ok();
        }
        case fs::file_type::regular: {
            uintmax_t n = fs::file_size(p, ec);
            if (ec) return fail(fsError(p, ec));
            total += static_cast<int64_t>(n);
            return ok();
        }
        default:
            // Pipes, sockets and devices have no content of their own.
            return ok();
    }
}

}  // namespace

std::string exportFolderPath(const std::string& backupFolder, const std::string& vm, SystemTime t) {
    fs::path p = u8path(backupFolder) / u8path(cleanFolderName(vm) + "_" + formatFolderStamp(t));
    p = p.lexically_normal();
    p.make_preferred();
    return pathString(p);
}

Result<ExportResult> copyVMFilesToBackup(const BackupEngine& engine, const std::string& vm,
                                         ProgressTicker* progress) {
    TOLM_LOG("Starting export for VM: {}\n", vm);
    const std::string backupPath = exportFolderPath(engine.store.backupRoot(), vm, engine.now());

    std::error_code ec;
    fs::create_directories(u8path(backupPath), ec);
    if (ec) {
        TOLM_LOG("Error creating backup directory: {} - {}\n", backupPath, ec.message());
        return failf("failed to create backup directory: {}", backupPath);
    }

    TOLM_LOG("VM is offline: {}\n", vm);
    if (progress) progress->exportFolder(backupPath);
    const auto start = std::chrono::steady_clock::now();

    PowerShellRun r = engine.powerShell.run(scripts::exportVM(vm, backupPath));
    if (!r.ok()) {
        TOLM_LOG("Error exporting VM: {} - {}\nOutput: {}\n", vm, *r.failure, r.output);
        return failf("failed to export VM: {}", vm);
    }

    TOLM_LOG("Export started for VM: {}. Waiting for completion...\n", vm);
    if (auto s = waitForExportCompletion(backupPath, engine.timings); !s) {
        TOLM_LOG("Error waiting for export completion: {} - {}\n", vm, s.error());
        return failf("export did not complete for VM: {}", vm);
    }
    TOLM_LOG("Export completed successfully for VM: {}\n", vm);

    auto size = calculateDirectorySize(backupPath);
    if (!size) {
        TOLM_LOG("Error calculating backup size for VM: {} - {}\n", vm, size.error());
        return failf("failed to calculate backup size for VM: {}", vm);
    }

    ExportResult result;
    result.size = *size;
    result.duration = std::chrono::steady_clock::now() - start;
    TOLM_LOG("Backup size for VM '{}': {:.2f} MB, Duration: {}\n", vm,
             static_cast<double>(result.size) / 1048576.0, durationText(result.duration));
    return result;
}

Status waitForExportCompletion(const std::string& backupPath, const BackupTimings& timings) {
    using std::chrono::steady_clock;
    const auto begin = steady_clock::now();
    const auto deadline = begin + timings.exportDeadline;
    const auto tick = std::max(timings.exportTick, std::chrono::milliseconds(1));
    auto nextTick = begin + tick;
    const fs::path folder = u8path(backupPath);

    for (;;) {
        if (nextTick >= deadline) {
            std::this_thread::sleep_until(deadline);
            return failf("export timed out for path: {}", backupPath);
        }
        std::this_thread::sleep_until(nextTick);
        // Like a ticker, skip ticks that passed while the listing ran.
        const auto now = steady_clock::now();
        while (nextTick <= now) nextTick += tick;

        std::error_code ec;
        fs::directory_iterator it(folder, ec);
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
    const fs::path root = u8path(path);
    std::error_code ec;
    fs::file_status st = fs::symlink_status(root, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return fail(fsError(root, ec));
    }
    int64_t totalSize = 0;
    if (auto s = addSizes(root, st, totalSize); !s) return fail(s.error());
    return totalSize;
}

}  // namespace tolm
