// Running a program and collecting what it writes.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace tolm::platform {

struct ProcessOutput {
    std::string output;  // standard output and standard error, in the order written
    int exitCode = 0;    // a child ended by a signal (POSIX) reports 128 + the signal's number
};

// Runs `program` with `args` (never through a shell), waits for it to end and
// returns its combined output and exit status. `program` without a folder is
// looked up only in the absolute folders of the search path, never in the
// current folder (on Windows with the ".exe" suffix); a `program` with a
// folder is run as given. An error means the program could not be started
// (its text names `program`); a non-zero exit status is not an error here.
//
// Standard output and standard error share one pipe, so their bytes arrive in
// the order the child wrote them; standard input is the null device. There
// is no time-out: the call returns once the child has ended and every holder
// of the pipe's write end (the child and anything it left running) has closed
// it. The child inherits no other handle or descriptor of this process.
//
// Thread-safe: several threads may run processes at the same time.
Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args);

}  // namespace tolm::platform
