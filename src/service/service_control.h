// The console side of the service: `tolm -s <command>` and the notice that
// console operations print after saving the jobs file.
#pragma once

#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "base/error.h"
#include "platform/service_host.h"

namespace tolm {

// Makes a service handle; tests pass a fake. An empty factory means the
// platform's (platform::ServiceHost::create).
using ServiceHostFactory = std::function<Result<std::unique_ptr<platform::ServiceHost>>(
    platform::ServiceProgram*, platform::ServiceConfig)>;

// The registration: name "TOLMService", display name "Tolmarin",
// description "Backup agent for Hyper-V VMs"; the running executable; the
// log file "logs/tolm.log" beside it.
platform::ServiceConfig serviceConfig();

// Carries out the service command word `command` (install, uninstall, start,
// stop, restart, status; lower case only), writing console messages to `out`
// and log lines through the logger. Returns the exit status: 0, or 1 after a
// fatal failure, whose log line has then been written. Never ends the process.
// `status` also reads the jobs file `jobsFile` (empty: "jobs.cfg" beside the
// executable) and, when it is there but cannot be read, says so after the
// status line, naming what is wrong (jobsFileProblem).
int runServiceCommand(const std::string& command, std::ostream& out,
                      const ServiceHostFactory& factory = {}, const std::string& jobsFile = {});

// Why the jobs file at `jobsFile` stops the service from using it: its text
// cannot be read or is no jobs file (the message of jobsFileErrorText).
// nullopt when it reads, is empty or is missing. The service runs in another
// process; this reads the file the way the service does.
std::optional<std::string> jobsFileProblem(const std::string& jobsFile);

// `tolm -s <command>`: runServiceCommand on the console. Returns the exit
// status the process ends with (the caller ends it).
int handleServiceCommand(const std::string& command, std::ostream& out = std::cout,
                         const ServiceHostFactory& factory = {});

// The description of a status number (0, 1, 2; other numbers are named
// undefined).
std::string getServiceStatusDescription(int status);

// Tells the user, after `action` (e.g. "New backup job added") was saved,
// whether a running service will apply it. Never fails its caller: errors
// become log lines (and, for a failed status query, one console line).
void notifyServiceUpdate(const std::string& action, std::ostream& out = std::cout,
                         const ServiceHostFactory& factory = {});

}  // namespace tolm
