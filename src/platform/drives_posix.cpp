/*
 * Offers the one root, with letter 0 for no drive.
 */
#include "platform/drives.h"

namespace tolm::platform {

std::vector<DriveRoot> availableDriveRoots() {
    return {DriveRoot{"/", 0}};
}

}  // namespace tolm::platform
