// The service's recovery actions in the Service Control Manager, for the
// Windows implementation files only.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"
#include "platform/service_host.h"

namespace tolm::platform {

// Registers `actions` as the failure actions of the service behind `service`
// (opened with SERVICE_CHANGE_CONFIG and SERVICE_START): one restart action
// per restart, the reset period, and the flag that makes a service stopping
// with an exit code of its own (a failed start-up) count as a failure, not
// only a crash. Both are also recorded in the service's registry key
// (`serviceName`'s) when the service manager did not store them itself.
// Nothing to do for 0 restarts.
Status registerRecoveryActions(SC_HANDLE service, const std::wstring& serviceName,
                               const RecoveryActions& actions);

// Whether the service behind `service` (opened with SERVICE_QUERY_CONFIG)
// has failure actions: the service manager reports some, or its registry
// key holds them (where a manager that does not keep them, Wine's, finds
// what registerRecoveryActions recorded).
Result<bool> hasRecoveryActions(SC_HANDLE service, const std::wstring& serviceName);

}  // namespace tolm::platform
