// The roots of the file system that the folder browser offers.
#pragma once

#include <string>
#include <vector>

namespace tolm::platform {

struct DriveRoot {
    std::string root;  // "C:\" on Windows, "/" on POSIX; UTF-8
    char
        letter;  // 'A'..'Z', or 0 when the root has no drive letter (no drive query is made for it)
};

// The roots that can be examined now. Windows: for each letter A to Z in
// order, "X:\" when its attributes can be read (a drive without media, a
// disconnected network drive or an unused letter is left out, without the
// system asking the user to insert a disk). POSIX: the single root "/".
std::vector<DriveRoot> availableDriveRoots();

}  // namespace tolm::platform
