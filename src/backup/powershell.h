// The one channel to Hyper-V and WMI: a script run as
// `powershell -NoProfile -NonInteractive -Command <script>`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/error.h"

namespace tolm {

struct PowerShellRun {
    std::string output;  // standard output and error together, untrimmed, UTF-8
    // Set when powershell could not start or exited non-zero. Its kind is
    // Unavailable when powershell ran and exited non-zero (the output is its
    // answer), Other when it could not be started or was cancelled.
    std::optional<Error> failure;
    bool ok() const { return !failure.has_value(); }
};

// The message of the first PowerShell error record in `output`, on one line:
// its lines before the record's position line, trimmed and joined by blanks
// (the console wraps long lines at a blank). The record is cut at its
// shape, not at a word, so a localized host's records are cut too:
//
//   Get-VM : Hyper-V was unable to find a virtual machine with name "X".   <- the message
//   At line:1 char:1                  ("In Zeile:1 Zeichen:1"; the line before the first "+ ")
//   + (Get-VM -Name ([WildcardPattern]::Escape('X'))).State
//   + ~~~~~~
//       + CategoryInfo          : ...  (an indented "+ " item ends a record without position)
//
// A parse error, whose position lines come first, gives the lines after
// them. Output that is not an error record is given whole, trimmed, its
// lines joined by blanks.
std::string errorRecordMessage(std::string_view output);

// Why a failed run failed, in one line of text: the failure, then the
// message of what the script printed (errorRecordMessage), e.g.
// "powershell exited with status 1: <error message>".
std::string failureReason(const PowerShellRun& run);

// The failure text of a run ended because its token was cancelled.
inline constexpr const char* kPowerShellCancelled = "powershell was ended: the run was cancelled";

// Runs one script and waits for it, with no time-out. Implementations are
// safe to call from several threads at once.
class PowerShell {
  public:
    virtual ~PowerShell() = default;
    virtual PowerShellRun run(const std::string& script) = 0;
    // The same, but the script is ended (with everything it started) when
    // `cancel` is cancelled, and a run on a token already cancelled does not
    // start; both give a failure (kPowerShellCancelled). This default, for
    // runners that cannot end a script, only refuses to start.
    virtual PowerShellRun runCancellable(const std::string& script, const CancelToken& cancel) {
        if (cancel.cancelled()) return PowerShellRun{"", Error(kPowerShellCancelled)};
        return run(script);
    }
};

// The real runner: `powershell` from the search path with the arguments
// "-NoProfile", "-NonInteractive", "-Command" and the script, no profile
// being the standard form for automation: a profile's output would land in
// the answers and its definitions would run inside every script. Its output
// is read as the console's text (platform::consoleOutputToUtf8).
PowerShell& systemPowerShell();

// The failure text of a run that exited with `code` (non-zero). Codes beyond
// 255 are Windows status codes (0xC0000005 and the like), which
// administrators look up in hex, so those are given in hex as well.
std::string powerShellExitText(int code);

}  // namespace tolm
