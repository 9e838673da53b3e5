#include "backup/vm_commands.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backup/scripts.h"
#include "util/log.h"

namespace tolm {

void logFailedProbe(const std::string& command, const PowerShellRun& r) {
    TOLM_LOG("PowerShell command failed during validation: {}\nError: {}\nOutput: {}\n", command,
             *r.failure, r.output);
}

void printFailedProbe(const BackupEngine& engine, const std::string& command,
                      const PowerShellRun& r) {
    engine.out << fmt::format("PowerShell command validation failed: {}\nError: {}\nOutput: {}\n",
                              command, *r.failure, r.output)
               << "Please ensure PowerShell is installed and the required commands are "
                  "available.\n";
    engine.out.flush();
}

bool validatePowerShellCommands(const BackupEngine& engine) {
    const std::vector<std::string> commands = {scripts::vmList()};
    for (const auto& command : commands) {
        PowerShellRun r = engine.powerShell.run(command);
        if (!r.ok()) {
            logFailedProbe(command, r);
            printFailedProbe(engine, command, r);
            return false;
        }
        TOLM_LOG("PowerShell command validated successfully: {}\n", command);
    }
    return true;
}

bool validatePowerShellCommands() {
    return validatePowerShellCommands(defaultBackupEngine());
}

void listVMs(const BackupEngine& engine) {
    PowerShellRun r = engine.powerShell.run(scripts::vmList());
    if (!r.ok()) {
        TOLM_LOG("Failed to list VMs: {}\nOutput: {}\n", *r.failure, r.output);
        engine.out << "Error listing VMs. Check logs for details.\n";
        engine.out.flush();
        return;
    }
    engine.out << "Available VMs on host:\n" << r.output << "\n";
    engine.out.flush();
}

void listVMs() {
    listVMs(defaultBackupEngine());
}

Status startVM(const BackupEngine& engine, const std::string& vm) {
    TOLM_LOG("Starting VM: {}\n", vm);
    PowerShellRun r = engine.runScript(scripts::startVM(vm));
    if (!r.ok()) {
        TOLM_LOG("Failed to start VM: {} - {}\nOutput: {}\n", vm, *r.failure, r.output);
        Error failed(ErrorKind::Unavailable, fmt::format("error starting VM: {}", vm));
        failed.reason = failureReason(r);
        return fail(std::move(failed));
    }
    TOLM_LOG("VM started successfully: {}\nOutput: {}\n", vm, r.output);
    if (engine.timings.startPause.count() > 0) engine.sleepFor(engine.timings.startPause);
    return ok();
}

}  // namespace tolm
