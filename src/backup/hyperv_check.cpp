#include "backup/hyperv_check.h"

#include <string_view>

#include <fmt/format.h>

#include "backup/scripts.h"
#include "backup/vm_commands.h"
#include "util/log.h"

namespace tolm {

namespace {

// The error id PowerShell gives a cmdlet it does not know. It is the same
// on every display language (unlike the message before it).
constexpr std::string_view kCommandNotFound = "CommandNotFoundException";

}  // namespace

CheckOutcome classifyCheck(const PowerShellRun& run) {
    if (run.ok()) return true;
    if (!run.failure->isUnavailable()) return false;
    if (run.output.find(kCommandNotFound) != std::string::npos) return false;
    return CheckOutcome::noAnswer(failureReason(run));
}

CheckOutcome checkHyperV(const BackupEngine& engine) {
    const std::string command = scripts::vmList();
    const PowerShellRun r = engine.powerShell.run(command);
    const CheckOutcome outcome = classifyCheck(r);
    if (outcome.passed()) {
        TOLM_LOG("PowerShell command validated successfully: {}\n", command);
        return outcome;
    }
    logFailedProbe(command, r);
    if (outcome.kind == CheckOutcome::Kind::Failed) printFailedProbe(engine, command, r);
    return outcome;
}

}  // namespace tolm
