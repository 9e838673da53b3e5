#include "app/paths.h"

#include <filesystem>
#include <mutex>

#include "base/text.h"
#include "platform/paths.h"
#include "store/job_store.h"
#include "util/log.h"

namespace tolm::app {

namespace fs = std::filesystem;

namespace {

std::mutex pathsMu;
Paths current;

std::string joined(const fs::path& dir, std::initializer_list<const char*> parts) {
    fs::path p = dir;
    for (const char* part : parts) p /= u8path(part);
    return pathString(p.lexically_normal().make_preferred());
}

}  // namespace

Paths pathsForDirectory(const std::string& dir) {
    const fs::path d = u8path(dir);
    return Paths{joined(d, {"jobs.cfg"}), joined(d, {"logs", "tolm.log"}),
                 joined(d, {"backup", "hyperv"})};
}

void initializePathsFrom(const Result<std::string>& executable, bool verbose) {
    std::string dir;
    if (executable) {
        dir = pathString(u8path(*executable).parent_path());
    } else {
        if (verbose)
            TOLM_LOG("Warning: Could not get executable path: {} - using current directory\n",
                     executable.error().message);
        if (Result<std::string> cwd = platform::currentDirectory()) dir = *cwd;
    }
    Paths p = pathsForDirectory(dir);
    {
        std::lock_guard lock(pathsMu);
        current = p;
    }
    jobStore().setPaths(p.jobsFile, p.defaultBackupFolder);

    if (verbose) {
        const std::string parent = pathString(u8path(p.jobsFile).parent_path());
        const std::string execDir = parent.empty() ? std::string(".") : parent;
        TOLM_LOG("Initialized paths - Exec dir: {}", execDir);
        TOLM_LOG("  - Jobs file: {}", p.jobsFile);
        TOLM_LOG("  - Log file: {}", p.logFile);
        TOLM_LOG("  - Default backup folder: {}", p.defaultBackupFolder);
    }
}

void initializePathsWithLogging(bool verbose) {
    initializePathsFrom(platform::executablePath(), verbose);
}

void initializePaths() {
    initializePathsWithLogging(false);
}

std::string jobsFile() {
    std::lock_guard lock(pathsMu);
    return current.jobsFile;
}

std::string logFile() {
    std::lock_guard lock(pathsMu);
    return current.logFile;
}

}  // namespace tolm::app
