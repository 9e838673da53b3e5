#include "platform/drives.h"

#include <windows.h>

namespace tolm::platform {

std::vector<DriveRoot> availableDriveRoots() {
    // A removable drive without media would otherwise make the system show a
    // "no disk" box; only this thread's error mode changes.
    DWORD oldMode = 0;
    bool modeSet =
        SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &oldMode) != 0;
    std::vector<DriveRoot> roots;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
        if (GetFileAttributesW(root) == INVALID_FILE_ATTRIBUTES) continue;
        roots.push_back(DriveRoot{std::string{letter, ':', '\\'}, letter});
    }
    if (modeSet) SetThreadErrorMode(oldMode, nullptr);
    return roots;
}

}  // namespace tolm::platform
