// Running a program and collecting what it writes.
#pragma once

#include <string>
#include <vector>

#include "base/cancel.h"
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
// The child is tied to this process: it never outlives it. On POSIX it leads
// a process group of its own, which is killed when the run is cancelled,
// and it gets SIGKILL when the thread that started it ends
// (PR_SET_PDEATHSIG, on Linux); on Windows it runs in a job object that
// kills it, and everything it started, when the job's last handle closes
// (the run's end, or this process's end however it comes).
//
// `cancel` (may be null): when it is cancelled during the run, or its
// deadline passes (the run's own wait ends there), the child and everything
// it started are killed, and the call returns the output so far with the
// exit status of the killed child (POSIX: 128 + 9; Windows: 1). The caller
// tells a cancelled run by its token.
//
// Thread-safe: several threads may run processes at the same time.
Result<ProcessOutput> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 const CancelToken* cancel = nullptr);

}  // namespace tolm::platform
