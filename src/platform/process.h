// Running a program and collecting what it writes.
#pragma once

#include <string>
#include <vector>

#include "util/error.h"

namespace tolm::platform {

struct ProcessOutput {
    std::string output;  // standard output and standard error, in the order written
    int exitCode = 0;
};

// Runs `program` with `args` (never through a shell), waits for it to end and
// returns its combined output and exit status. `program` without a folder is
// looked up only in the absolute folders of the search path, never in the
// current folder (on Windows with the ".exe" suffix). An error means the
// program could not be started; a non-zero exit status is not an error here.
Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolm::platform
