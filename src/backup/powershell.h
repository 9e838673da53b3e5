// The one channel to Hyper-V and WMI: a script run as
// `powershell -Command <script>`.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tolm {

struct PowerShellRun {
    std::string output;            // standard output and error together, untrimmed
    std::optional<Error> failure;  // set when powershell could not start or exited non-zero
    bool ok() const { return !failure.has_value(); }
};

// Runs one script and waits for it, with no time-out. Implementations are
// safe to call from several threads at once.
class PowerShell {
  public:
    virtual ~PowerShell() = default;
    virtual PowerShellRun run(const std::string& script) = 0;
};

// The real runner: `powershell` from the search path with the two arguments
// "-Command" and the script.
PowerShell& systemPowerShell();

// The failure text of a run that exited with `code` (non-zero). Codes beyond
// 255 are Windows status codes (0xC0000005 and the like), which
// administrators look up in hex, so those are given in hex as well.
std::string powerShellExitText(int code);

}  // namespace tolm
