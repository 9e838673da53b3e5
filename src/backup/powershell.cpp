#include "backup/powershell.h"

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
        if (r->exitCode != 0) out.failure = Error(fmt::format("exit status {}", r->exitCode));
        return out;
    }
};

}  // namespace

PowerShell& systemPowerShell() {
    static SystemPowerShell* ps = new SystemPowerShell();
    return *ps;
}

}  // namespace tolm
