#include "backup/powershell.h"

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/process.h"

namespace tolm {
namespace {

class SystemPowerShell final : public PowerShell {
  public:
    PowerShellRun run(const std::string& script) override {
        auto r = platform::runProcess("powershell", {"-Command", script});
        if (!r) return PowerShellRun{"", r.error()};
        PowerShellRun out{std::move(r->output), std::nullopt};
        if (r->exitCode != 0) out.failure = Error(powerShellExitText(r->exitCode));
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
