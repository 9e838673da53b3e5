#include "platform/service_recovery_windows.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os_error_windows.h"

namespace tolm::platform {

namespace {

// The value names and layout under which the Service Control Manager keeps
// failure actions in the service's registry key.
constexpr const wchar_t* kServicesKey = L"SYSTEM\\CurrentControlSet\\Services\\";
constexpr const wchar_t* kFailureActionsValue = L"FailureActions";
constexpr const wchar_t* kNonCrashValue = L"FailureActionsOnNonCrashFailures";

void putWord(std::vector<BYTE>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
}

// SERVICE_FAILURE_ACTIONS as stored: reset period, reboot message and
// command (none), the count of actions and the offset of the first, then
// each action's type and delay; little-endian 32-bit words.
std::vector<BYTE> storedFailureActions(const std::vector<SC_ACTION>& steps, DWORD resetPeriod) {
    std::vector<BYTE> out;
    putWord(out, resetPeriod);
    putWord(out, 0);
    putWord(out, 0);
    putWord(out, static_cast<uint32_t>(steps.size()));
    putWord(out, 20);
    for (const SC_ACTION& step : steps) {
        putWord(out, static_cast<uint32_t>(step.Type));
        putWord(out, step.Delay);
    }
    return out;
}

// Writes `data` as the value `name` of the service's key unless the key
// already holds that value.
LSTATUS writeIfMissing(HKEY key, const wchar_t* name, DWORD type, const std::vector<BYTE>& data) {
    LSTATUS rc = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr);
    if (rc != ERROR_FILE_NOT_FOUND) return rc;
    return RegSetValueExW(key, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
}

}  // namespace

Status registerRecoveryActions(SC_HANDLE service, const std::wstring& serviceName,
                               const RecoveryActions& actions) {
    if (actions.restarts <= 0) return ok();
    std::vector<SC_ACTION> steps(static_cast<size_t>(actions.restarts));
    for (SC_ACTION& step : steps) {
        step.Type = SC_ACTION_RESTART;
        step.Delay = static_cast<DWORD>(actions.restartDelay.count() * 1000);
    }
    const DWORD resetPeriod = static_cast<DWORD>(actions.resetPeriod.count());
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = resetPeriod;
    failure.lpRebootMsg = nullptr;  // unchanged
    failure.lpCommand = nullptr;    // unchanged
    failure.cActions = static_cast<DWORD>(steps.size());
    failure.lpsaActions = steps.data();
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return fail(windowsError("cannot set the service's recovery actions", GetLastError()));

    // Without the flag only a crash counts as a failure. With it, a service
    // that reports itself stopped with a non-zero exit code (a start-up
    // that failed its checks) is restarted too; a stop on request reports 0
    // and is not. A service manager that does not know the setting leaves
    // it at crashes only.
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
        const DWORD err = GetLastError();
        if (err != ERROR_INVALID_LEVEL)
            return fail(windowsError("cannot set the service's recovery actions", err));
    }

    // A service manager that accepted the settings without recording them
    // (Wine's does that) finds them where Windows' own keeps them, and reads
    // them from there at its next start. With Windows' manager both values
    // are already there and nothing is written.
    HKEY key = nullptr;
    const std::wstring keyPath = std::wstring(kServicesKey) + serviceName;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0,
                               KEY_QUERY_VALUE | KEY_SET_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return fail(windowsError("cannot record the service's recovery actions", rc));
    rc = writeIfMissing(key, kFailureActionsValue, REG_BINARY,
                        storedFailureActions(steps, resetPeriod));
    if (rc == ERROR_SUCCESS) {
        std::vector<BYTE> one;
        putWord(one, 1);
        rc = writeIfMissing(key, kNonCrashValue, REG_DWORD, one);
    }
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS)
        return fail(windowsError("cannot record the service's recovery actions", rc));
    return ok();
}

Result<bool> hasRecoveryActions(SC_HANDLE service, const std::wstring& serviceName) {
    // A service manager that does not know the query (Wine's answers
    // ERROR_INVALID_LEVEL) leaves the answer to the registry below.
    DWORD needed = 0;
    if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed)) {
        const DWORD err = GetLastError();
        if (err != ERROR_INSUFFICIENT_BUFFER && err != ERROR_INVALID_LEVEL)
            return fail(windowsError("cannot read the service's recovery actions", err));
    }
    if (needed > 0) {
        std::vector<BYTE> buf(needed);
        if (!QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buf.data(), needed,
                                  &needed))
            return fail(windowsError("cannot read the service's recovery actions", GetLastError()));
        const auto* failure = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(buf.data());
        if (failure->cActions > 0) return true;
    }
    HKEY key = nullptr;
    const std::wstring keyPath = std::wstring(kServicesKey) + serviceName;
    LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key);
    if (rc != ERROR_SUCCESS)
        return fail(windowsError("cannot read the service's recovery actions", rc));
    rc = RegQueryValueExW(key, kFailureActionsValue, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    if (rc == ERROR_FILE_NOT_FOUND) return false;
    if (rc != ERROR_SUCCESS)
        return fail(windowsError("cannot read the service's recovery actions", rc));
    return true;
}

}  // namespace tolm::platform
