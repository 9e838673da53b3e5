#include "backup/powershell.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/child_output.h"
#include "platform/process.h"

namespace tolm {

std::string failureReason(const PowerShellRun& run) {
    const std::string failure = run.failure ? run.failure->message : std::string();
    const std::string printed = trimSpace(run.output);
    if (printed.empty()) return failure;
    return failure.empty() ? printed : fmt::format("{}: {}", failure, printed);
}

namespace {

class SystemPowerShell final : public PowerShell {
  public:
    PowerShellRun run(const std::string& script) override { return runWith(script, nullptr); }
    PowerShellRun runCancellable(const std::string& script, const CancelToken& cancel) override {
        if (cancel.cancelled()) return PowerShellRun{"", Error(kPowerShellCancelled)};
        return runWith(script, &cancel);
    }

  private:
    static PowerShellRun runWith(const std::string& script, const CancelToken* cancel) {
        auto r = platform::runProcess("powershell", {"-Command", script}, cancel);
        if (!r) return PowerShellRun{"", r.error()};
        PowerShellRun out{platform::consoleOutputToUtf8(r->output), std::nullopt};
        // A script that finished before the cancel reached it keeps its result.
        if (r->exitCode != 0)
            out.failure =
                Error(cancel != nullptr && cancel->cancelled() ? std::string(kPowerShellCancelled)
                                                               : powerShellExitText(r->exitCode));
        return out;
    }
};

}  // namespace

std::string powerShellExitText(int code) {
    if (code >= 0 && code <= 255) return fmt::format("powershell exited with status {}", code);
    return fmt::format("powershell exited with status {} (0x{:08X})", code,
                       static_cast<uint32_t>(code));
}

PowerShell& systemPowerShell() {
    static SystemPowerShell* ps = new SystemPowerShell();
    return *ps;
}

}  // namespace tolm
