#include <windows.h>

#include "platform/volume.h"

#include <fmt/format.h>

#include "platform/os_error_windows.h"
#include "platform/wide_windows.h"

namespace tolm::platform {

Result<std::uint64_t> freeSpace(const std::string& path) {
    // GetDiskFreeSpaceExW takes any folder on the volume, a UNC share's
    // folders included, but the folder must exist: walk up to one that does.
    std::wstring p = widen(path.empty() ? std::string(".") : path);
    for (;;) {
        if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
        size_t end = p.size();
        while (end > 0 && (p[end - 1] == L'\\' || p[end - 1] == L'/')) --end;
        size_t sep = p.find_last_of(L"\\/", end == 0 ? 0 : end - 1);
        if (end == 0 || sep == std::wstring::npos || sep == 0) break;
        // Keep "C:\" and the "\\server\share\" root whole.
        std::wstring parent = p.substr(0, sep + 1);
        if (parent.size() >= p.size()) break;
        p = parent;
    }
    if (!p.empty() && p.back() != L'\\' && p.back() != L'/') p += L'\\';
    ULARGE_INTEGER available{};
    if (!GetDiskFreeSpaceExW(p.c_str(), &available, nullptr, nullptr)) {
        return failf("cannot read the free space of {}: {}", path,
                     windowsErrorText(GetLastError()));
    }
    return static_cast<std::uint64_t>(available.QuadPart);
}

}  // namespace tolm::platform
