// The process-wide paths: the jobs file, the log file and the default backup
// folder, all beside the running executable.
//
// Written by initializePaths / initializePathsWithLogging (early in the run,
// and again by the service's start-up task); read from any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace tolm::app {

struct Paths {
    std::string jobsFile;             // <dir>/jobs.cfg
    std::string logFile;              // <dir>/logs/tolm.log
    std::string defaultBackupFolder;  // <dir>/backup/hyperv
};

// The three paths for the folder `dir`, joined with the platform's separator
// and in normal form. An empty `dir` gives relative paths.
Paths pathsForDirectory(const std::string& dir);

// Sets jobsFile, logFile and the store's jobs file and default backup folder
// (the store's backup folder returns to the default) from the folder of the
// running executable, or the current working folder when that cannot be
// found. When verbose, logs where the paths point.
void initializePathsWithLogging(bool verbose);
// The quiet form.
void initializePaths();

// The same, with the executable's path (or the failure to find it) given.
void initializePathsFrom(const Result<std::string>& executable, bool verbose);

std::string jobsFile();
std::string logFile();

}  // namespace tolm::app
