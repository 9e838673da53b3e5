#include "platform/service_recovery_windows.h"

#include <vector>

#include "platform/os_error_windows.h"

namespace tolm::platform {

Status registerRecoveryActions(SC_HANDLE service, const RecoveryActions& actions) {
    if (actions.restarts <= 0) return ok();
    std::vector<SC_ACTION> steps(static_cast<size_t>(actions.restarts));
    for (SC_ACTION& step : steps) {
        step.Type = SC_ACTION_RESTART;
        step.Delay = static_cast<DWORD>(actions.restartDelay.count() * 1000);
    }
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = static_cast<DWORD>(actions.resetPeriod.count());
    failure.lpRebootMsg = nullptr;  // unchanged
    failure.lpCommand = nullptr;    // unchanged
    failure.cActions = static_cast<DWORD>(steps.size());
    failure.lpsaActions = steps.data();
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return fail(windowsError("cannot set the service's recovery actions", GetLastError()));

    // Without the flag only a crash counts as a failure. With it, a service
    // that reports itself stopped with a non-zero exit code (a start-up
    // that failed its checks) is restarted too; a stop on request reports 0
    // and is not. A service manager that does not know the setting (before
    // Windows Vista) leaves it at crashes only.
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        const DWORD err = GetLastError();
        if (err != ERROR_INVALID_LEVEL)
            return fail(windowsError("cannot set the service's recovery actions", err));
    }
    return ok();
}

}  // namespace tolm::platform
