#include "platform/volume.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/os_error_posix.h"

namespace tolm::platform {

Result<std::uint64_t> freeSpace(const std::string& path) {
    namespace fs = std::filesystem;
    fs::path p = u8path(path.empty() ? std::string(".") : path);
    // The nearest existing folder at or above `path`.
    for (;;) {
        std::error_code ec;
        if (fs::exists(p, ec) || !p.has_relative_path() || p.parent_path() == p) break;
        p = p.parent_path();
        if (p.empty()) p = ".";
    }
    struct statvfs st {};
    if (statvfs(pathString(p).c_str(), &st) != 0) {
        const int err = errno;
        return failf("cannot read the free space of {}: {}", path, posixErrorText(err));
    }
    return static_cast<std::uint64_t>(st.f_bavail) * static_cast<std::uint64_t>(st.f_frsize);
}

}  // namespace tolm::platform
