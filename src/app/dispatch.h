// The process entry's logic: parse the command line, prepare what the chosen
// operation needs and run it.
#pragma once

#include <string>
#include <vector>

namespace tolm::app {

// Runs the one command the arguments (those after the program name) choose
// from the command table (app/commands.h), after what it needs, and returns
// the exit status: the command's own (README, "Exit statuses"), 2 for a
// command line the parser rejects. Fatal failures (the service handle, the
// service run, the log file, the PowerShell probe) end the process with
// status 1 themselves, and service mode ends the process when the service
// run returns.
int runMain(const std::vector<std::string>& args);

}  // namespace tolm::app
