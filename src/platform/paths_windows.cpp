#include "platform/paths.h"

#include <windows.h>

#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        SetLastError(ERROR_SUCCESS);
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return std::unexpected(
                windowsError("cannot get the executable's path", GetLastError()));
        // A full buffer means the path was cut (older systems do not set
        // ERROR_INSUFFICIENT_BUFFER), so try again with more room.
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        if (buf.size() >= 32768 * 2)
            return std::unexpected(
                windowsError("cannot get the executable's path", ERROR_INSUFFICIENT_BUFFER));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> currentDirectory() {
    while (true) {
        DWORD need = GetCurrentDirectoryW(0, nullptr);
        if (need == 0)
            return std::unexpected(windowsError("cannot read the current folder", GetLastError()));
        std::wstring buf(need, L'\0');
        DWORD n = GetCurrentDirectoryW(need, buf.data());
        if (n == 0)
            return std::unexpected(windowsError("cannot read the current folder", GetLastError()));
        // The folder may have changed between the two calls; then n is the
        // new size it needs.
        if (n < need) {
            buf.resize(n);
            return narrow(buf);
        }
    }
}

}  // namespace tolm::platform
