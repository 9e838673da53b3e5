// What the console dialogues (job listing and commands, folder browser) work
// with. The program wires the real objects; tests wire fakes.
//
// References only: the objects must outlive every call that uses the
// context. One dialogue runs at a time on a context (it reads `in`).
#pragma once

#include <chrono>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "backup/active_jobs.h"
#include "backup/powershell.h"
#include "platform/console.h"
#include "platform/drives.h"
#include "store/job_store.h"
#include "util/time_format.h"

namespace tolm {

struct ConsoleContext {
    JobStore& store = jobStore();
    std::istream& in = platform::consoleInput();  // answers, one per line
    std::ostream& out = std::cout;
    // The service notice after a saved change, called with the action text
    // ("New backup job added", ...). Empty: no notice.
    std::function<void(const std::string& action)> notifyServiceUpdate;
    PowerShell& powerShell = systemPowerShell();  // drive queries of the folder browser
    ActiveJobs& activeJobs = tolm::activeJobs();  // backups running in this process (job listing)
    std::function<std::vector<platform::DriveRoot>()> driveRoots = platform::availableDriveRoots;
    std::function<SystemTime()> now = [] { return std::chrono::system_clock::now(); };
};

// How a console operation that changes the jobs file ended; the process's
// exit status follows it (app/).
enum class ChangeOutcome {
    Saved,      // the change is in the jobs file
    Unchanged,  // nothing to save: job not found, cancelled, folder not accepted
    NotSaved,   // the save failed, or was refused (jobs file unreadable)
};

// When the jobs file exists but could not be read or parsed
// (LoadState::Unreadable), prints the one console line that says nothing is
// saved, logs it and gives true: the caller then changes nothing. The store's
// save refuses such a file as well; this check lets a dialogue stop before it
// asks its questions.
bool refuseUnreadableJobsFile(ConsoleContext& ctx);

// The console line of that refusal.
std::string unreadableJobsFileText(const std::string& jobsFile);

// Saves the store; on failure logs `logFormat` with the error and prints
// "Failed to save jobs configuration: <error>". True when saved.
bool saveReported(ConsoleContext& ctx, const char* logFormat);

}  // namespace tolm
