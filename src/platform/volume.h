// The free space of the volume a folder lies on.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolm::platform {

// Bytes the calling user may still write on the volume that holds `path`.
// `path` need not exist yet: the nearest folder above it that exists is
// asked instead (a backup folder is created by the first export). Windows
// takes drive paths and UNC paths (\\server\share\...) alike. Fails with
// "cannot read the free space of <path>: <reason>".
Result<std::uint64_t> freeSpace(const std::string& path);

}  // namespace tolm::platform
