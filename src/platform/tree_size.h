// The size of a folder tree, as a backup's size is counted.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolm::platform {

// The sum, in bytes, of the sizes of every entry below `path` (and of `path`
// itself) that is not a folder. Links are not followed: a symbolic link
// counts its own size (POSIX: the length of its target text; Windows: what
// the folder listing gives for the reparse point, normally 0). Pipes,
// sockets and devices count 0. The entries of a folder are visited in the
// order the file system lists them; the first entry or folder that cannot
// be read ends the walk with an error "cannot read <path>: <reason>".
//
// One look per entry and no per-entry allocations: POSIX reads each folder
// once and stats each entry relative to the open folder (openat/fstatat),
// using the listing's entry type to skip the stat of a subfolder; Windows
// lists each folder with FindFirstFileExW (basic information, large
// fetches), which gives sizes without opening the files.
Result<std::int64_t> treeSize(const std::string& path);

}  // namespace tolm::platform
